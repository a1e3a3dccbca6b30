// The robust stage's source for smooth, edge-poor pictures (grey wheels,
// gradients, soft blobs, shading): they give neither keypoints nor usable
// shape-context pairs, and a wrong map of their few edges (a wheel's rim, a
// seam) verifies as well as the true one. Their intensities still pin the
// map, so a homography is found from the intensities alone and the
// intensity correlation decides between it and the edge result. Not for use
// outside refine/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/types.h"
#include "refine/direction_channels.h"
#include "refine/plane_map.h"
#include "refine/refine_internal.h"
#include "refine/robust_map.h"
#include "refine/robust_map_options.h"
#include "refine/spline_basis.h"

namespace korvane::refine_internal {

// The grid of the intensity score (the template pixels of even x and y,
// row by row) carried by a map: their positions in the test picture and
// the map's Jacobian there (4 numbers a point).
struct CarriedGrid {
  std::vector<double> x, y, j;
};

// The intensity score c(f) of a map: both pictures blurred 5 x 5, the grid
// carried by f, and the zero-mean normalised correlation of the template's
// levels at the grid points with the test levels sampled bilinearly at the
// carried positions inside the test picture (sums in double, raster order);
// -1 when fewer than 100 points, or less than half of the grid, land
// inside. The maps are called from several threads at once.
//
// The pictures may be reduced copies: the blur, the grid, the carried
// positions and the Jacobians are then in the copies' pixels, as on a
// picture of the copies' size, while the maps given are full-size maps.
class IntensityScorer {
 public:
  IntensityScorer(const ScaledGrey& templ, const ScaledGrey& test);
  // The grid carried by the (full-size) plane map, plus the spline b(p)
  // theta when basis is given; the spline's part, smooth over its cells, is
  // evaluated at every eighth grid point of every eighth row and
  // interpolated bilinearly between.
  CarriedGrid carry(const PlaneMap& plane, const SplineBasis* basis = nullptr,
                    const std::vector<double>* theta = nullptr) const;
  double score(const CarriedGrid& carried) const;
  double score(const PlaneMap& plane) const;
  // How sharply the correlation peaks at the carried grid (whose score is
  // c): the least of (1 - c_k) / (1 - c) over the eight perturbations d_k of
  // the template frame before f (+-2 full-size px in x and in y, and +-1.5
  // deg and +-2 % about the template's centre), f(d_k(p)) taken to first order as f(p) +
  // J(p) (d_k(p) - p), and 1 - c floored at 1e-7. Far above 1 where the
  // pictures pin the map; about 1 for a wrong map or one the pictures do
  // not determine (a ramp).
  double sharpness(const CarriedGrid& carried, double c) const;

 private:
  // The score of the grid points carried to position(g, px, py, x, y): g
  // the point's raster index in the grid, (px, py) its template pixel.
  template <class Position>
  double correlation(const Position& position) const;
  std::vector<float> a_, b_;  // both blurred pictures, row-major
  std::vector<double> ag_;    // the template's levels at the grid points
  int32_t aw_ = 0, ah_ = 0, bw_ = 0, bh_ = 0;
  int32_t gw_ = 0, gh_ = 0;  // the grid's columns and rows
  ScaledGrey ta_, tb_;        // the pictures' scales (no pixels)
  bool scaled_ = false;       // either picture is a reduced copy
};

// A homography found from the intensities alone: per pyramid (the
// pictures, and their gradient magnitudes) a coarse similarity search at
// level 2 (options.smooth_angles angles x 3 scales with phase-correlated
// shifts, and the identity), the best distinct candidates (3 and 2) refined
// coarse to fine by enhanced correlation, the best of them at level 1
// refined at level 0; of the two pyramids' maps, the one with the higher c
// (the pictures' on a tie). A start, when given, is refined beside them as
// a homography at levels 1 and 0 (start_refined). The candidates and the
// pyramids are worked side by side; the result does not depend on the
// thread count. On reduced copies the search and the refinements work in
// the copies' pixels (pyramid levels, shifts, the distinct candidates'
// 4 px), the grid's scales and the admissible change of area are those of
// the full-size map, and the maps (start and result) are full-size maps.
struct IntensityHypothesis {
  bool found = false;
  bool from_gradient = false;
  PlaneMap map;
  double score = -1;
  PlaneMap start_refined;
};
IntensityHypothesis intensity_hypothesis(const ScaledGrey& templ, const ScaledGrey& test, const IntensityScorer& scorer,
                                         const RobustMapOptions& options, const PlaneMap* start = nullptr);

// Template edge pixels (with or without a gradient) per pixel of its area.
double edge_density(const EdgeRasters& rasters);

// What the smooth-picture stage did to the robust stage's result.
struct SmoothPictures {
  double density = 0;          // the template's edge density (for the report)
  double edge_score = -2;      // c of the edge result (-2: not computed)
  double edge_sharpness = 0;   // its sharpness (0: not computed)
  bool gate_opened = false;    // the intensity hypotheses were looked for
  // Behind an open gate the edge result's homography is polished by the
  // search (under the polish's guards) instead of apart: whether that was
  // taken, the polished map and its verified count over P.
  bool polished = false;
  PlaneMap polished_plane;
  int64_t polished_verified = 0;
  double found_score = -2;     // c of the intensity hypothesis
  bool from_gradient = false;  // it came from the gradient pyramid
  bool chosen = false;         // it replaced the edge result
  bool spline_kept = false;    // a spline on top of it was kept
  double final_score = -2;     // c of the final map
  double final_sharpness = 0;  // its sharpness
  // The replacement, when chosen: the plane map, the spline (basis and
  // theta, when spline_kept) and the verified count over P.
  PlaneMap plane;
  SplineBasis basis;
  std::vector<double> theta;
  int64_t verified = 0;
  // The quality figure's factor: min(1, sharpness /
  // options.smooth_sharpness_full) of the final map, 1 where its score is
  // -1 (too little overlap to measure).
  double quality_factor = 1;
};

// The stage's gate on top of the edge result (plane, plus the spline when
// basis is given): the edge result's score c and sharpness, the quality
// factor they give, and whether the gate opens (the sharpness is below
// options.smooth_gate_sharpness). Nothing but the edge density when either
// grey picture is empty. The grey pictures may be reduced copies of the
// pictures the edge rasters, the maps and the points refer to; the stage
// reads them at matching scales (matched_copies), and keeps those copies
// and the scorer for the search.
struct SmoothGate {
  std::optional<IntensityScorer> scorer;
  SmoothPictures figures;
  ReducedGrey copies[2];
};
SmoothGate smooth_gate(const EdgeRasters& template_rasters, const ScaledGrey& templ, const ScaledGrey& test,
                       const PlaneMap& plane, const SplineBasis* basis, const std::vector<double>* theta,
                       const RobustMapOptions& options);

// Behind an open gate: the intensity hypothesis replaces the edge result
// when its c beats the edge result's by more than options.smooth_margin; a
// spline on top of it (from the edge cells or the intensity cells, the
// better correlating one) is kept when it raises c further. A homography
// edge result is given as the start (with its verified count over P): it
// is refined on the intensities beside the search and taken as polished
// under polish_accepted (whose c are the scorer's), the decision then
// weighing the polished map. The replacement, spline included, is a
// full-size map over P. Draws nothing from the generator.
void smooth_search(SmoothGate& gate, const std::vector<EdgeSample>& points, const DirectionChannels& channels, const PlaneMap* start,
                   int64_t start_verified, const RobustMapOptions& options);

// Both in one, without a start.
SmoothPictures smooth_pictures(const EdgeRasters& template_rasters, const ScaledGrey& templ, const ScaledGrey& test,
                               const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                               const PlaneMap& plane, const SplineBasis* basis, const std::vector<double>* theta,
                               const RobustMapOptions& options);

// The stage's figures in the run's statistics.
void record_smooth_pictures(const SmoothPictures& smooth, RobustStats& stats);

}  // namespace korvane::refine_internal
