// Edge Detect & Sample speed and memory on photograph-like pictures.
//
// The pictures are generated: smooth shading, a scene of shapes with hard
// and soft outlines, a grain texture that scales with the picture (as in an
// upscaled photograph), fine pixel-scale detail inside some shapes, and
// Gaussian sensor noise of sigma 3. Everything runs with the command's
// settings (sigma 1.5, threshold 12, hysteresis and thinning on, 500
// samples, every Show box on), on freshly allocated rasters, on one thread
// and on every core: the command's detection as run_edge_detector does it
// (BM_CommandDetect: the banded detection; ...Hysteresis and ...All adding
// hysteresis and thinning), the step-by-step functions one stage at a time
// (BM_Smooth, BM_Differences, BM_Classify, BM_Detect for image_detect as a
// whole, BM_Hysteresis, BM_Thinning), the sampling and the composition. The
// command itself runs through the control panel on the scripted platform.
//
// Counters: MPix/s, and for the command the peak live heap during one run
// ("peak B/px", the document's picture, pane and previous results included)
// and the peak while loading and edge-detecting one picture into an empty
// workbench ("first B/px"); for the command's detection alone
// (BM_CommandDetect*: run_edge_detector on a fresh detector holding a copy
// of the picture) the peak of making the detector and running it ("peak
// B/px", the picture included). Heap bytes are counted by this program's own
// operator new.
//
// The 8192 x 8192 pictures take long to generate and run; pass --big to
// include them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/resource.h"
#include "app/scripted_workbench.h"
#include "bench/heap_count.h"
#include "core/display.h"
#include "core/parallel.h"
#include "edge/edge_detector.h"
#include "shape/random.h"
#include "shape/sampling.h"


namespace {

using korvane::DisplayBuffer;
using korvane::EdgeDetector;
using korvane::GreyImage;
using korvane::PointList;

constexpr double kSigma = 1.5;
constexpr int32_t kThreshold = 12;
constexpr int32_t kSamples = 500;

// ---------------------------------------------------------------------------
// Photograph-like pictures

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double unit(uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

struct Shape {
  int kind;  // 0 disc, 1 soft disc, 2 rectangle, 3 ring
  double cx, cy, size, aspect;
  double level, slope;
  int detail;  // 0 none, else the period in pixels of fine stripes
};

// The scene in picture-independent coordinates (0..1), the same at every
// size, like one photograph scaled up.
std::vector<Shape> scene() {
  std::vector<Shape> shapes;
  uint64_t s = 2026;
  auto next = [&] { return unit(mix(++s)); };
  for (int i = 0; i < 140; ++i) {
    Shape sh;
    sh.kind = static_cast<int>(next() * 4.0);
    sh.cx = next();
    sh.cy = next();
    sh.size = 0.015 + 0.12 * next() * next();
    sh.aspect = 0.4 + 1.2 * next();
    sh.level = 25.0 + 205.0 * next();
    sh.slope = (next() - 0.5) * 60.0;
    sh.detail = next() < 0.25 ? 3 + static_cast<int>(next() * 6.0) : 0;
    shapes.push_back(sh);
  }
  return shapes;
}

// Value noise over cells of the given size (in pixels), bilinear between
// hashed lattice values in -1..1.
double value_noise(double x, double y, double cell, uint64_t seed) {
  const double fx = x / cell, fy = y / cell;
  const int64_t ix = static_cast<int64_t>(std::floor(fx)), iy = static_cast<int64_t>(std::floor(fy));
  const double tx = fx - static_cast<double>(ix), ty = fy - static_cast<double>(iy);
  auto at = [&](int64_t a, int64_t b) {
    return 2.0 * unit(mix(seed ^ (static_cast<uint64_t>(a) * 0x100000001B3ull + static_cast<uint64_t>(b)))) - 1.0;
  };
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * sx;
  const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * sx;
  return top + (bottom - top) * sy;
}

GreyImage make_photo(int n) {
  GreyImage img(static_cast<size_t>(n) * static_cast<size_t>(n));
  const std::vector<Shape> shapes = scene();
  const double inv = 1.0 / n;
  korvane::parallel_for(0, n, 8, [&](int64_t y0, int64_t y1) {
    std::vector<double> row(static_cast<size_t>(n));
    for (int64_t y = y0; y < y1; ++y) {
      const double v = (static_cast<double>(y) + 0.5) * inv;
      // Smooth shading and the grain texture.
      for (int x = 0; x < n; ++x) {
        const double u = (x + 0.5) * inv;
        row[static_cast<size_t>(x)] = 70.0 + 70.0 * u * (1.0 - 0.5 * v) +
                                      30.0 * std::sin(5.1 * u + 2.3 * v) * std::cos(3.7 * v - 1.9 * u) +
                                      9.0 * value_noise(u * 512.0, v * 512.0, 4.0, 17);
      }
      // The shapes, painted in order.
      for (const Shape& sh : shapes) {
        const double ry = sh.size, rx = sh.size * sh.aspect;
        const double dy = (v - sh.cy) / ry;
        if (dy < -1.0 || dy > 1.0) continue;
        const int xa = std::max(0, static_cast<int>((sh.cx - rx) * n) - 1);
        const int xb = std::min(n - 1, static_cast<int>((sh.cx + rx) * n) + 1);
        for (int x = xa; x <= xb; ++x) {
          const double u = (x + 0.5) * inv;
          const double dx = (u - sh.cx) / rx;
          const double d2 = dx * dx + dy * dy;
          double cover = 0.0;
          switch (sh.kind) {
            case 0: cover = d2 <= 1.0 ? 1.0 : 0.0; break;
            case 1: cover = std::clamp((1.0 - std::sqrt(d2)) * 6.0, 0.0, 1.0); break;
            case 2: cover = std::fabs(dx) <= 1.0 ? 1.0 : 0.0; break;
            default: cover = d2 <= 1.0 && d2 >= 0.55 ? 1.0 : 0.0; break;
          }
          if (cover <= 0.0) continue;
          double value = sh.level + sh.slope * (dx - dy);
          if (sh.detail > 0) value += ((x + y) / sh.detail) % 2 == 0 ? 14.0 : -14.0;
          double& p = row[static_cast<size_t>(x)];
          p = p + (value - p) * cover;
        }
      }
      // Sensor noise, sigma 3 (Box-Muller from a per-row stream).
      uint64_t state = mix(static_cast<uint64_t>(n) * 1000003u + static_cast<uint64_t>(y));
      for (int x = 0; x < n; x += 2) {
        const double a = std::max(unit(mix(state += 0x9E3779B97F4A7C15ull)), 1e-300);
        const double b = unit(mix(state += 0x9E3779B97F4A7C15ull));
        const double r = 3.0 * std::sqrt(-2.0 * std::log(a));
        for (int k = 0; k < 2 && x + k < n; ++k) {
          const double g = r * (k == 0 ? std::cos(6.283185307179586 * b) : std::sin(6.283185307179586 * b));
          const double p = std::round(row[static_cast<size_t>(x + k)] + g);
          img[static_cast<size_t>(y) * n + x + k] = static_cast<uint8_t>(std::clamp(p, 0.0, 255.0));
        }
      }
    }
  });
  return img;
}

const GreyImage& photo(int n) {
  static std::map<int, GreyImage> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_photo(n)).first;
  return it->second;
}

// ---------------------------------------------------------------------------
// Helpers

int timed_threads(benchmark::State& state) { return state.range(1) == 0 ? 0 : 1; }

void set_threads(benchmark::State& state) {
  const bool all = state.range(1) == 0;
  korvane::set_thread_count(all ? 0 : 1);
  state.SetLabel(all ? "all cores" : "1 thread");
}

void report(benchmark::State& state, int n) {
  state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(n) * n * 1e-6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// A fresh detector holding a copy of the picture, advanced to the given
// stage: 0 nothing, 1 kernel, 2 smoothed, 3 differences, 4 first map,
// 5 hysteresis, 6 thinned.
std::unique_ptr<EdgeDetector> prepared(int n, int stage) {
  auto d = std::make_unique<EdgeDetector>(photo(n), n, n);
  if (stage >= 1) d->make_kernel(kSigma);
  if (stage >= 2) d->image_smooth();
  if (stage >= 3) d->image_differences();
  if (stage >= 4) {
    int32_t threshold = kThreshold;
    d->image_detect(kSigma, threshold);
  }
  if (stage >= 5) d->image_hysteresis(kThreshold / 3);
  if (stage >= 6) d->image_thin();
  return d;
}

// Runs one stage per iteration on a detector prepared (untimed) up to the
// stage before it; the detector is freed untimed too.
template <class Stage>
void run_stage(benchmark::State& state, int before, Stage stage) {
  const int n = static_cast<int>(state.range(0));
  photo(n);
  set_threads(state);
  for (auto _ : state) {
    state.PauseTiming();
    korvane::set_thread_count(0);  // the preparation is not measured
    std::unique_ptr<EdgeDetector> d = prepared(n, before);
    korvane::set_thread_count(timed_threads(state));
    state.ResumeTiming();
    stage(*d);
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  report(state, n);
}

// ---------------------------------------------------------------------------
// The stages

void BM_Smooth(benchmark::State& state) {
  run_stage(state, 1, [](EdgeDetector& d) {
    d.image_smooth();
    benchmark::DoNotOptimize(d.smoothed.data());
  });
}

void BM_Differences(benchmark::State& state) {
  run_stage(state, 2, [](EdgeDetector& d) {
    d.image_differences();
    benchmark::DoNotOptimize(d.diff_x.data());
  });
}

void BM_Classify(benchmark::State& state) {
  run_stage(state, 3, [](EdgeDetector& d) { benchmark::DoNotOptimize(d.image_edges(kThreshold).data()); });
}

// Detection as a whole (kernel, smoothing, differences, classification).
void BM_Detect(benchmark::State& state) {
  run_stage(state, 0, [](EdgeDetector& d) {
    int32_t threshold = kThreshold;
    benchmark::DoNotOptimize(d.image_detect(kSigma, threshold).data());
  });
}

void BM_Hysteresis(benchmark::State& state) {
  run_stage(state, 4, [](EdgeDetector& d) { benchmark::DoNotOptimize(d.image_hysteresis(kThreshold / 3).data()); });
}

void BM_Thinning(benchmark::State& state) {
  run_stage(state, 5, [](EdgeDetector& d) { benchmark::DoNotOptimize(d.image_thin().data()); });
}

void BM_Sampling(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::unique_ptr<EdgeDetector> d = prepared(n, 6);
  set_threads(state);
  korvane::random_source().seed(7);
  for (auto _ : state) {
    PointList points;
    korvane::sample_edge_points(points, d->edge_map.data(), n, n, kSamples);
    benchmark::DoNotOptimize(points.data());
  }
  report(state, n);
  const auto& map = d->edge_map;
  const size_t edges = map.size() - static_cast<size_t>(std::count(map.begin(), map.end(), 0));
  state.counters["edge%"] = 100.0 * static_cast<double>(edges) / (static_cast<double>(n) * n);
}

// The pane composition with every Show box on, as the command's commit does
// it: the edges and crosses over the detector's picture, in the edge bits of
// the pane picture that the previous run left.
void BM_Compose(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::unique_ptr<EdgeDetector> d = prepared(n, 6);
  set_threads(state);
  PointList points;
  korvane::random_source().seed(7);
  korvane::sample_edge_points(points, d->edge_map.data(), n, n, kSamples);
  std::unique_ptr<korvane::PanePicture> pane =
      korvane::compose_pane({}, d->image, d->edge_map.data(), points, n, n, true, true, true);
  for (auto _ : state) {
    pane = korvane::compose_pane(pane->take_edge_bits(), d->image, d->edge_map.data(), points, n, n, true, true, true);
    benchmark::DoNotOptimize(pane->edge_bits().data());
  }
  report(state, n);
}

// ---------------------------------------------------------------------------
// The command's detection: run_edge_detector on a fresh detector holding the
// picture, as Edge Detect & Sample runs it the first time (the banded
// detection, then hysteresis and thinning as asked).

// The peak live heap per pixel of making a detector with a copy of the
// picture and running run_edge_detector on it: the picture, every raster
// the detector keeps and the run's scratch.
double detect_peak_per_pixel(int n, bool hysteresis, bool thinning) {
  const int64_t base = reset_heap_peak();
  {
    EdgeDetector d(photo(n), n, n);
    int32_t threshold = kThreshold;
    korvane::run_edge_detector(d, hysteresis, thinning, kSigma, threshold);
  }
  return static_cast<double>(heap_peak_bytes() - base) / (static_cast<double>(n) * n);
}

template <bool kHysteresis, bool kThinning>
void BM_RunEdgeDetector(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  photo(n);
  set_threads(state);
  const double peak = detect_peak_per_pixel(n, kHysteresis, kThinning);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<EdgeDetector>(photo(n), n, n);
    state.ResumeTiming();
    int32_t threshold = kThreshold;
    benchmark::DoNotOptimize(korvane::run_edge_detector(*d, kHysteresis, kThinning, kSigma, threshold).data());
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  report(state, n);
  state.counters["peak B/px"] = peak;
}

// ---------------------------------------------------------------------------
// The command through the control panel

// The template picture loaded into the workbench the way Load leaves it.
void load(korvane::ScriptedWorkbench& wb, int n) {
  korvane::CKorvaneDoc& doc = wb.doc;
  doc.m_templateDetector.set_image(photo(n), n, n);
  doc.m_templateDisplay = std::make_unique<korvane::PanePicture>(
      doc.m_templateDetector.image, korvane::Raster<uint8_t>(), std::vector<int64_t>(), int64_t{n} * n);
  doc.m_templateWidth = n;
  doc.m_templateHeight = n;
  wb.form.set_text(korvane::IDC_SAMPLED_PIXELS, std::to_string(kSamples));
  wb.form.set_text(korvane::IDC_TEMPLATE_SIGMA, "1.5");
  wb.form.set_text(korvane::IDC_TEMPLATE_THRESHOLD, std::to_string(kThreshold));
  for (int id : {korvane::IDC_TEMPLATE_HYSTERESIS, korvane::IDC_TEMPLATE_THINNING, korvane::IDC_TEMPLATE_SHOW_IMAGE,
                 korvane::IDC_TEMPLATE_SHOW_EDGES, korvane::IDC_TEMPLATE_SHOW_POINTS}) {
    wb.form.set_checked(id, true);
  }
}

void BM_EdgeCommand(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double pixels = static_cast<double>(n) * n;
  photo(n);
  set_threads(state);
  korvane::random_source().seed(7);
  double first = 0.0;
  const int64_t base = reset_heap_peak();  // the cached pictures and the rest of the program
  {
    korvane::ScriptedWorkbench wb;
    load(wb, n);
    wb.panel.OnTemplateEdgeDetect();
    first = static_cast<double>(heap_peak_bytes() - base) / pixels;
  }
  korvane::ScriptedWorkbench wb;
  load(wb, n);
  wb.panel.OnTemplateEdgeDetect();
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_heap_peak();
    state.ResumeTiming();
    wb.panel.OnTemplateEdgeDetect();
    state.PauseTiming();
    peak = std::max(peak, heap_peak_bytes() - base);
    state.ResumeTiming();
  }
  report(state, n);
  // Everything the workbench holds at the worst moment of a re-run: the
  // picture, the pane, the previous results and the run's own rasters.
  state.counters["peak B/px"] = static_cast<double>(peak) / pixels;
  state.counters["first B/px"] = first;
  if (!wb.form.messages.empty()) state.SkipWithError("the command showed a message");
}

// Registers each benchmark once per size and thread setting, with few
// iterations on the large pictures (every iteration prepares fresh rasters).
void register_all(bool big) {
  std::vector<int64_t> ns = {512, 2048, 4096};
  if (big) ns.push_back(8192);
  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
      {"BM_EdgeCommand", BM_EdgeCommand},
      {"BM_CommandDetect", BM_RunEdgeDetector<false, false>},
      {"BM_CommandDetectHysteresis", BM_RunEdgeDetector<true, false>},
      {"BM_CommandDetectAll", BM_RunEdgeDetector<true, true>},
      {"BM_Detect", BM_Detect},       {"BM_Smooth", BM_Smooth},
      {"BM_Differences", BM_Differences}, {"BM_Classify", BM_Classify},   {"BM_Hysteresis", BM_Hysteresis},
      {"BM_Thinning", BM_Thinning},       {"BM_Sampling", BM_Sampling},   {"BM_Compose", BM_Compose},
  };
  for (const auto& [name, fn] : benches) {
    for (int64_t n : ns) {
      for (int64_t threads : {1, 0}) {  // threads 0: every core
        auto* b = benchmark::RegisterBenchmark(name, fn)
                      ->Args({n, threads})
                      ->ArgNames({"size", "threads"})
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
        if (n <= 512) {
          b->Iterations(60);
        } else if (n <= 2048) {
          b->Iterations(12);
        } else if (n <= 4096) {
          b->Iterations(5);
        } else {
          b->Iterations(3);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool big = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--big") == 0) {
      big = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  register_all(big);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
