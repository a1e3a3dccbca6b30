// Peak heap per pixel of the workbench's commands on large pictures.
//
// The commands run through the control panel on the scripted platform, as
// korvane-cli and the desktop program run them: Load reads a raw PGM file
// from disk, Edge Detect & Sample runs with the panel's defaults (sigma 1.5,
// threshold 12, hysteresis and thinning on, 500 samples, every Show box on),
// and Map runs in the standard mode or with Robust Mapping ticked. The
// pictures are a pebble texture with grain and sensor noise, which has edges
// everywhere like a photograph; the test picture shows the same texture
// turned by 4 degrees and scaled by 1.03.
//
// Heap bytes are counted by this program's own operator new and delete (the
// usable size of every block), from an empty workbench. Counters, in bytes
// per pixel of one picture:
//   load        the peak while loading the template picture;
//   detect      the peak while loading and edge-detecting it (the target's
//               "one picture" figure);
//   rerun       the peak of a second Edge Detect & Sample on it;
//   held        what the workbench holds after the command, broken down into
//               picture, pane (beside the picture it shows) and detector
//               (the detector's rasters other than the picture, its private
//               hysteresis raster included);
// with each step's wall time ("load ms", "detect ms", "rerun ms");
// and for a pair, the peak of each step from the empty workbench to the end
// of Map ("pair" is the peak over all of them), with Map's wall time ("map
// ms"). Divide by two for bytes per pixel of the pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "app/resource.h"
#include "app/scripted_workbench.h"
#include "bench/heap_count.h"
#include "core/parallel.h"
#include "shape/random.h"
#include "testing/synthetic_scene.h"
#include "testing/test_files.h"
#include "testing/warp.h"


namespace {

using korvane::CKorvaneDoc;
using korvane::EdgeDetector;
using korvane::ScriptedWorkbench;

// The pictures as raw PGM files, written once per size (template, test).
struct Files {
  std::string templ;
  std::string test;
};

korvane::GreyImage render_picture(int n, const korvane::synthetic::InverseMap& inverse, uint32_t seed) {
  const auto scene = [](double x, double y) {
    // Stones of about 24 px with a grain across them.
    return korvane::synthetic::pebbles_grey(x, y, 24.0) + 10.0 * std::sin(x * 0.9) * std::cos(y * 0.7);
  };
  korvane::GreyImage image = korvane::synthetic::to_bytes(korvane::synthetic::render_grey(n, n, scene, inverse, 1));
  korvane::synthetic::Lcg rng{seed};
  korvane::synthetic::add_noise(image, rng);
  return image;
}

const Files& files(int n) {
  static std::map<int, Files> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const std::string dir = korvane::test_files::make_temp_dir("korvane_memory_bench");
  Files f{dir + "/template.pgm", dir + "/test.pgm"};
  const auto identity = [](double x, double y, double& u, double& v) {
    u = x;
    v = y;
  };
  korvane::test_files::write_pgm_file(f.templ, render_picture(n, identity, 1), n, n);
  const double c = n / 2.0;
  korvane::synthetic::Warp turn;
  turn.h = korvane::synthetic::similarity(4.0, 1.03, c, c, 0.0, 0.0);
  korvane::test_files::write_pgm_file(f.test, render_picture(n, korvane::synthetic::inverse_of(turn), 2), n, n);
  return cache.emplace(n, f).first->second;
}

void set_threads(benchmark::State& state) {
  const bool all = state.range(2) == 0;
  korvane::set_thread_count(all ? 0 : 1);
  state.SetLabel(all ? "all cores" : "1 thread");
}

// Runs one step and returns its peak live bytes above base; adds its wall
// time in milliseconds to ms when given.
template <class Step>
int64_t peak_of(int64_t base, Step step, double* ms = nullptr) {
  reset_heap_peak();
  const auto start = std::chrono::steady_clock::now();
  step();
  if (ms) *ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return heap_peak_bytes() - base;
}

size_t bytes_of(const auto& v) { return v.capacity() * sizeof(v[0]); }

void load(ScriptedWorkbench& wb, const std::string& path, bool is_template) {
  wb.form.open_answers.push_back(path);
  if (is_template) {
    wb.panel.OnLoadTemplate();
  } else {
    wb.panel.OnLoadTest();
  }
}

void fail_on_messages(benchmark::State& state, const ScriptedWorkbench& wb, size_t allowed) {
  if (wb.form.messages.size() > allowed) state.SkipWithError(("message: " + wb.form.messages.back().message).c_str());
}

// Load Template, Edge Detect & Sample and a second Edge Detect & Sample.
void BM_OnePicture(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double pixels = double(n) * n;
  const Files& f = files(n);
  set_threads(state);
  int64_t load_peak = 0, detect_peak = 0, rerun_peak = 0, held = 0, picture = 0, pane = 0, detector = 0;
  double load_ms = 0, detect_ms = 0, rerun_ms = 0;
  for (auto _ : state) {
    korvane::random_source().seed(7);
    {
      ScriptedWorkbench wb;
      const int64_t base = heap_live_bytes();
      load_peak = peak_of(base, [&] { load(wb, f.templ, true); }, &load_ms);
      detect_peak = std::max(load_peak, peak_of(base, [&] { wb.panel.OnTemplateEdgeDetect(); }, &detect_ms));
      rerun_peak = peak_of(base, [&] { wb.panel.OnTemplateEdgeDetect(); }, &rerun_ms);
      held = heap_live_bytes() - base;
      const CKorvaneDoc& doc = wb.doc;
      picture = int64_t(doc.m_templateDetector.image.size());
      pane = doc.m_templateDisplay ? int64_t(bytes_of(doc.m_templateDisplay->edge_bits()) + bytes_of(doc.m_templateDisplay->point_pixels())) : 0;
      detector = held - picture - pane;
      fail_on_messages(state, wb, 0);
      if (doc.m_templatePoints.empty()) state.SkipWithError("no points sampled");
    }
  }
  state.counters["load B/px"] = double(load_peak) / pixels;
  state.counters["detect B/px"] = double(detect_peak) / pixels;
  state.counters["rerun B/px"] = double(rerun_peak) / pixels;
  state.counters["held B/px"] = double(held) / pixels;
  state.counters["picture"] = double(picture) / pixels;
  state.counters["pane"] = double(pane) / pixels;
  state.counters["detector"] = double(detector) / pixels;
  const double runs = double(state.iterations());
  state.counters["load ms"] = load_ms / runs;
  state.counters["detect ms"] = detect_ms / runs;
  state.counters["rerun ms"] = rerun_ms / runs;
}

// Both pictures loaded and edge-detected, then Map (range 1: 0 standard,
// 1 Robust Mapping).
void BM_PairMap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool robust = state.range(1) != 0;
  const double pixels = double(n) * n;
  const Files& f = files(n);
  set_threads(state);
  int64_t first = 0, second = 0, map = 0, held_before_map = 0;
  double map_ms = 0;
  for (auto _ : state) {
    korvane::random_source().seed(7);
    ScriptedWorkbench wb;
    const int64_t base = heap_live_bytes();
    first = peak_of(base, [&] {
      load(wb, f.templ, true);
      wb.panel.OnTemplateEdgeDetect();
    });
    second = peak_of(base, [&] {
      load(wb, f.test, false);
      wb.panel.OnTestEdgeDetect();
    });
    held_before_map = heap_live_bytes() - base;
    wb.form.set_checked(korvane::IDC_ROBUST_MAPPING, robust);
    map = peak_of(base, [&] { wb.panel.OnMap(); }, &map_ms);
    // Map's own box reports the outcome.
    fail_on_messages(state, wb, 1);
    if (!wb.doc.m_mapped) state.SkipWithError("not mapped");
  }
  state.counters["first B/px"] = double(first) / pixels;
  state.counters["second B/px"] = double(second) / pixels;
  state.counters["held B/px"] = double(held_before_map) / pixels;
  state.counters["map B/px"] = double(map) / pixels;
  state.counters["pair B/px"] = double(std::max({first, second, map})) / pixels;
  state.counters["map ms"] = map_ms / double(state.iterations());
}

BENCHMARK(BM_OnePicture)
    ->ArgsProduct({{4096}, {0}, {1, 0}})
    ->ArgNames({"size", "", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_PairMap)
    ->ArgsProduct({{4096}, {0, 1}, {0}})
    ->ArgNames({"size", "robust", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
