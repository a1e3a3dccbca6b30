// The Map command's computation, apart from the panel that starts it: shape
// contexts of both sampled lists, the matching, the thin-plate spline and,
// in Robust Mapping mode, the robust stage over both finished edge maps.
// The panel, korvane-cli (through the panel) and the benchmarks all run
// this one sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/stage_tick.h"
#include "core/types.h"
#include "geometry/matrix.h"
#include "geometry/thin_plate_spline.h"
#include "refine/robust_map.h"

namespace korvane {

struct MapInput {
  // Both sampled lists; the test list needs at least as many points as the
  // template list. Neither changes; they must outlive the call.
  const PointList* template_points = nullptr;
  const PointList* test_points = nullptr;
  // The shape contexts' bin counts, as read from the panel.
  int32_t angular_bins = 0;
  int32_t radial_bins = 0;
  // Robust Mapping: run the robust stage after the spline fit.
  bool robust = false;
  // Both finished edge pictures (an empty view, with a null raster or no
  // pixels, stands for maps that do not belong to the picture): the robust
  // stage aligns them, the standard mode scores its spline on them. Robust
  // Mapping only: the program's random_int(a, b), continued after the
  // sampling draws.
  EdgeRasters template_rasters;
  EdgeRasters test_rasters;
  // Robust Mapping only: both loaded grey pictures, for the keypoint starts
  // (empty views leave them out).
  GreyView template_grey;
  GreyView test_grey;
  std::function<int32_t(int32_t, int32_t)> random_int;
};

// The stage that is about to start, reported as the pipeline goes: Matching
// once the shape contexts are built, Fitting once the points are matched,
// and, in Robust Mapping only, Robust once the spline is fitted, then the
// robust stage's own steps (refining its hypotheses, the global fit, the
// non-rigid fit). What the callback throws ends the run with nothing kept,
// which is how a running command stops on request.
enum class MapStage { Matching, Fitting, Robust, RobustRefining, RobustGlobalFit, RobustSplineFit };
using MapProgress = std::function<void(MapStage stage)>;
// Within the stages: the share of the Map done (in [0, 1], non-decreasing),
// called on the thread running the Map; the shape contexts cover the first
// quarter, the cost matrix and the assignment the next half, the spline's solve
// up to 90 %. What it throws ends the run as MapProgress's throws do.
using MapTick = StageTick;

// The shape-context matching: the test points reordered so that entry i is
// the partner of template point i (cut to the template's length) and, in
// Robust Mapping mode, the cost matrix and the assignment's row solution the
// robust stage starts from (empty otherwise).
struct PointMatching {
  PointList partners;
  matrixT<int> cost;
  std::vector<int> assignment;
};

struct MapResult {
  ThinPlateSpline spline;  // fitted from the template points onto their partners
  PointList matched_test;  // the test points in their Map order
  std::optional<RobustMap> robust;  // Robust Mapping only
  // Standard mode only: the spline map's alignment quality, the robust
  // stage's bounded figure (see spline_quality); nothing when either raster
  // view is empty.
  std::optional<double> spline_quality;
};

// The bounded quality figure (as RobustMap::quality()) of the spline as the
// Map carries points: each template edge pixel moves to (x + trunc(fx), y +
// trunc(fy)) as Apply moves it, and the edge directions are carried by the
// untruncated displacement's derivative. Nothing when either raster view is
// empty.
std::optional<double> spline_quality(ThinPlateSpline& spline, const EdgeRasters& template_rasters,
                                     const EdgeRasters& test_rasters);

// Shape contexts and matching. Throws the shape contexts' and the
// assignment's errors ("matrixT::operator(): Index out of range!" for a bin
// count of 0 or less among them).
PointMatching match_samples(const MapInput& input, const MapProgress& progress = {}, const MapTick& tick = {});

// The robust stage on a matching made in Robust Mapping mode. Throws
// std::runtime_error "The edge maps do not belong to the loaded pictures.
// Run Edge Detect & Sample again." when either raster view is empty, and
// the robust stage's own errors. The grey work, when given, is the stage's
// work on the grey pictures started ahead of it (see RobustGreyWork).
RobustMap robust_stage(const MapInput& input, const PointMatching& matching, const MapProgress& progress = {},
                       RobustGreyWork* grey_work = nullptr);

// The whole sequence: match_samples, the spline fit and, in Robust Mapping
// mode, robust_stage (in standard mode, spline_quality). Throws whatever a stage throws; nothing is kept of a
// failed run.
MapResult map_pictures(const MapInput& input, const MapProgress& progress = {}, const MapTick& tick = {});

}  // namespace korvane
