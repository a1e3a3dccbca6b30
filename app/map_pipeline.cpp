#include "app/map_pipeline.h"

#include <atomic>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/parallel.h"
#include "refine/map_quality.h"
#include "shape/matching.h"
#include "shape/shape_context.h"

namespace korvane {

namespace {

bool empty_view(const EdgeRasters& r) {
  return !r.edges || !r.dx || !r.dy || r.width <= 0 || r.height <= 0;
}

void report(const MapProgress& progress, MapStage stage) {
  if (progress) progress(stage);
}

}  // namespace

PointMatching match_samples(const MapInput& in, const MapProgress& progress, const MapTick& tick) {
  const PointList& templ = *in.template_points;
  PointMatching m;
  m.partners = *in.test_points;
  ShapeContextTable templ_table;
  ShapeContextTable test_table;
  StageTick contexts_tick;
  if (tick) contexts_tick = [&tick](double done) { tick(done * 0.25); };
  compute_shape_contexts(templ, m.partners, in.radial_bins, in.angular_bins, templ_table, test_table,
                         contexts_tick);
  report(progress, MapStage::Matching);
  StageTick matching_tick;
  if (tick) matching_tick = [&tick](double done) { tick(0.25 + done * 0.5); };
  if (in.robust) {
    match_points(templ_table, test_table, templ, m.partners, &m.cost, &m.assignment, matching_tick);
  } else {
    match_points(templ_table, test_table, templ, m.partners, nullptr, nullptr, matching_tick);
  }
  return m;
}

RobustMap robust_stage(const MapInput& in, const PointMatching& m, const MapProgress& progress,
                       RobustGreyWork* grey_work) {
  if (empty_view(in.template_rasters) || empty_view(in.test_rasters)) {
    throw std::runtime_error("The edge maps do not belong to the loaded pictures. Run Edge Detect & Sample again.");
  }
  RobustInput robust;
  robust.template_points = in.template_points;
  robust.partners = &m.partners;
  robust.cost = &m.cost;
  robust.assignment = &m.assignment;
  robust.template_rasters = in.template_rasters;
  robust.test_rasters = in.test_rasters;
  robust.template_grey = in.template_grey;
  robust.test_grey = in.test_grey;
  robust.random_int = in.random_int;
  robust.grey_work = grey_work;
  if (progress) {
    robust.step = [&progress](RobustStep step) {
      constexpr MapStage kStages[] = {MapStage::RobustRefining, MapStage::RobustGlobalFit, MapStage::RobustSplineFit};
      progress(kStages[int(step)]);
    };
  }
  return robust_map(robust);
}

std::optional<double> spline_quality(ThinPlateSpline& spline, const EdgeRasters& template_rasters,
                                     const EdgeRasters& test_rasters) {
  if (empty_view(template_rasters) || empty_view(test_rasters)) return std::nullopt;
  const ThinPlateSpline::Derivatives derivative(spline);
  const MapWithJacobian map = [&derivative](double x, double y, double& X, double& Y, double J[4]) {
    double fx, fy;
    derivative(x, y, fx, fy, J);
    X = x + std::trunc(fx);
    Y = y + std::trunc(fy);
    J[0] += 1;
    J[3] += 1;
  };
  return map_quality(map, template_rasters, test_rasters);
}

namespace {

// Up to this many template points the spline's system is built and factored
// on a thread of its own while the points are matched: the solve gains
// little from the pool at these sizes, and only the right-hand sides are
// left for after the matching. Larger systems are solved with the pool.
constexpr size_t kFactorBesideLimit = 800;

// Whatever the early factorisation throws when it is told to give up.
struct FactorAbandoned {};

}  // namespace

MapResult map_pictures(const MapInput& in, const MapProgress& progress, const MapTick& tick) {
  // The early factorisation, when there is one: it only reads the template
  // points, which stay unchanged, and on every way out it is told to stop
  // and then joined, so no thread outlives the run.
  std::optional<SplineSystem> system;
  std::atomic<bool> abandon{false};
  std::optional<Beside> factoring;
  struct Join {
    std::atomic<bool>& abandon;
    std::optional<Beside>& factoring;
    ~Join() {
      abandon.store(true, std::memory_order_relaxed);
      factoring.reset();
    }
  } join{abandon, factoring};
  if (in.template_points->size() <= kFactorBesideLimit) {
    system.emplace(*in.template_points);
    factoring.emplace(
        [&system, &abandon] {
          system->factor([&abandon](double) {
            if (abandon.load(std::memory_order_relaxed)) throw FactorAbandoned{};
          });
        },
        true);
  }
  // The robust stage's work on the grey pictures needs nothing of the
  // matching, so it starts here, beside it.
  std::optional<RobustGreyWork> grey_work;
  if (in.robust && !in.template_grey.empty() && !in.test_grey.empty()) grey_work.emplace(in.template_grey, in.test_grey);
  PointMatching m = match_samples(in, progress, tick);
  report(progress, MapStage::Fitting);
  MapResult result;
  StageTick fit_tick;
  if (tick) fit_tick = [&tick](double done) { tick(0.75 + done * 0.15); };
  if (factoring) {
    factoring->wait();
    result.spline.Fit(m.partners, *system, fit_tick);
  } else {
    result.spline.Fit(m.partners, *in.template_points, fit_tick);
  }
  if (in.robust) {
    report(progress, MapStage::Robust);
    result.robust = robust_stage(in, m, progress, grey_work ? &*grey_work : nullptr);
  } else {
    result.spline_quality = spline_quality(result.spline, in.template_rasters, in.test_rasters);
  }
  result.matched_test = std::move(m.partners);
  return result;
}

}  // namespace korvane
