// The tuning of the robust mapping stage in one place. The defaults are the
// values the stage was designed and tested with; the program always runs
// with them. Distances are in pixels of the test picture unless a field
// says it is a share of s0, the RMS distance of the template edge points P
// from their mean.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

struct RobustMapOptions {
  // ---- Affine hypotheses and starts -----------------------------------------

  // The pairs with the smallest cost ratios that minimal samples draw from.
  int pool_size = 100;
  // Minimal samples of three pairs drawn from the pool.
  int minimal_samples = 2000;
  // An affine map through a minimal sample is admissible only when its
  // linear part's determinant (the change of area) lies strictly between
  // these: no reflections, no implausible change of size.
  double min_area_scale = 0.2;
  double max_area_scale = 5.0;
  // The best-scoring affine hypotheses that are refined locally and rescored.
  int refined_hypotheses = 50;
  // Radii of the local affine passes over the sampled template points; the
  // passes end at the first one without an update.
  std::vector<double> local_radii = {8, 4, 2};
  // At most this many starts go on to the global refinement.
  int max_starts = 5;
  // A start is distinct when, at some sampled point of index 0, step, 2 step,
  // ..., it lies farther than start_separation from every start kept before.
  int start_check_step = 25;
  double start_separation = 8.0;

  // ---- Keypoint hypotheses ---------------------------------------------------

  // The stages that read the grey pictures (the keypoints, the intensity
  // spline, the intensity polish and the smooth-picture stage) work on
  // copies averaged down to at most this many pixels a picture, their
  // results carried back to the full-size coordinates: at full size their
  // memory and time grew with the pictures (a 4096 x 4096 pair took 7.8 GB and 17 s with them against
  // 2.4 GB and 2 s without).
  int64_t grey_max_pixels = int64_t(1) << 20;
  // The keypoints are looked for on copies of at most this many pixels (of
  // the grey_max_pixels copies): half size at 512 x 512, a quarter of the
  // scale space (SIFT doubles its picture first), with the same accuracy on
  // our textured scenes as at full size.
  int64_t keypoint_max_pixels = int64_t(1) << 17;

  // The strongest keypoints of each picture (in their total order) that get
  // descriptors. 1000 gave the same accuracy table on our pairs (3 seeds):
  // no integer centre moved, the sub-pixel centres of 18 textured runs by at
  // most 0.02 px, for twice the descriptors and four times the matching
  // (about 5 ms more of a texture's critical path on 15 cores).
  int keypoint_limit = 500;
  // A template keypoint's nearest test descriptor is a match when its
  // distance is below keypoint_ratio times the second nearest's.
  double keypoint_ratio = 0.8;
  // With fewer matches the keypoints give no hypotheses.
  int keypoint_min_matches = 8;
  // The matches with the smallest distance ratios that minimal samples draw
  // from, and the number of minimal samples of three matches.
  int keypoint_pool_size = 100;
  int keypoint_samples = 500;
  // A match is an inlier of a map that carries its template point within
  // this distance of its test point; the consensus cost caps each match's
  // squared distance at its square.
  double keypoint_inlier_radius = 3.0;
  // The least-squares affine map needs this many inliers, the homography
  // keypoint_homography_inliers.
  int keypoint_affine_inliers = 3;
  int keypoint_homography_inliers = 8;
  // At most this many keypoint starts join the starts of the pairs.
  int keypoint_max_starts = 2;
  // The keypoints are looked for only when the best start of the pairs
  // verifies at most this share of P after the global refinement.
  double keypoint_skip_share = 0.9;
  // When the pairs' plane map verifies at most this share of P, the
  // keypoints' plane map is found before the pairs' spline is fitted, and
  // where it verifies more that spline is left out (correct plane maps of
  // our scenes verify 0.5 to 1.0 before their spline, those of pairs
  // without position 0.14 to 0.3).
  double keypoint_first_share = 0.5;

  // ---- Global plane map, edge to edge ----------------------------------------

  // P: the template edge pixels with a gradient, thinned evenly to at most
  // this many.
  int64_t max_icp_points = 4000;
  // Weight of the point-to-point term beside the point-to-line term, in the
  // plane passes and in the spline's dense passes.
  double point_to_point_weight = 0.05;
  // A plane pass with fewer inliers than this leaves the map unchanged; P
  // must have at least this many points.
  int64_t min_inliers = 12;
  // The global schedules: affine passes, then homography passes, each
  // schedule ending at its first pass without an update.
  std::vector<double> affine_radii = {16, 16, 16, 8, 8, 8, 4, 4, 4, 2, 2, 2};
  std::vector<double> homography_radii = {8, 8, 4, 4, 3, 2, 2, 2, 2, 2};
  // Passes at radii above coarse_radius use every k-th point of P, k =
  // max(1, |P| / coarse_points).
  double coarse_radius = 4;
  int64_t coarse_points = 1000;
  // A point is verified when its mapped position lies within this distance
  // of a test edge of a compatible direction.
  double verify_radius = 1.5;

  // ---- Spline from cell offsets -----------------------------------------------

  // Cells are squares of side cell_side s0 holding at least cell_min_points
  // points of P; at most max_cells of them (evenly spaced) are searched.
  double cell_side = 0.4;
  int64_t cell_min_points = 20;
  int64_t max_cells = 120;
  // Offsets are searched on a grid of cell_step px within +-round(cell_reach
  // s0); the contrast compares the best offset with the best one farther
  // than cell_contrast_gap from it.
  double cell_reach = 0.2;
  int cell_step = 3;
  double cell_contrast_gap = 4.5;
  // The reach never exceeds this many pixels, whatever s0: without the
  // bound a long, thin edge map (s0 of hundreds of thousands of pixels)
  // would search and hold the square of its reach at every cell. Pictures
  // up to about 6000 px a side keep 0.2 s0.
  int cell_max_reach = 512;
  // A cell offset longer than max(floor, spread x the median offset length)
  // is taken for a wrong match and dropped.
  double cell_offset_floor = 8.0;
  double cell_offset_spread = 3.0;
  // The weighted fit of the spline to the cells: bending weight, passes, and
  // the residual limit max(floor, spread x the median residual) a cell must
  // stay below to take part in the next pass.
  double cell_bending = 0.001;
  int cell_fit_passes = 3;
  double cell_residual_floor = 4.0;
  double cell_residual_spread = 3.0;
  // The spline's grid of centres holds at most this many (K); a wider
  // layout of P (a few points far from the rest) spaces the centres wider,
  // since the dense passes grow with K^2 and the basis with K^3. Compact
  // layouts need well under a hundred.
  int max_spline_centres = 256;

  // ---- Spline from intensity patches -----------------------------------------

  // A cell's patch is the template square of this half-side around the
  // cell's mean point, clipped to the picture; a clipped side shorter than
  // intensity_patch_min_side, or grey levels with a standard deviation
  // below intensity_min_deviation, leave the cell out. The correlation peak
  // must reach intensity_min_peak.
  int intensity_patch_half = 12;
  int intensity_patch_min_side = 8;
  double intensity_min_deviation = 1e-3;
  double intensity_min_peak = 0.5;
  // The intensity candidate is tried only when the edge-cell spline
  // verifies at most this share of P.
  double intensity_skip_share = 0.9;

  // ---- Spline, dense passes over P --------------------------------------------

  std::vector<double> dense_radii = {6, 6, 4, 4, 3, 3, 2, 2, 2, 2};
  // Bending weight per inlier.
  double dense_bending = 1e-4;
  // A dense pass needs at least this many inliers per basis function.
  int64_t dense_inliers_per_term = 3;

  // ---- Intensity polish of a homography --------------------------------------

  // The enhanced-correlation refinement of a homography result: at most
  // polish_iterations updates, stopping once an update changes the
  // correlation by less than polish_epsilon, both pictures pre-filtered by a
  // polish_filter x polish_filter Gaussian. Its result is taken only when it
  // correlates better than the homography, moves no point of P by
  // polish_max_shift px or more, and loses at most polish_share_loss of the
  // verification share. Each update costs about 3 ms on the 256 x 256 copy
  // of a 512 x 512 picture: on the benchmark's pebble texture 1e-6 took 7 of
  // them and 1e-5 takes 4. Over the 1,393 boxes of the accuracy pairs, 1e-5
  // moved 4 integer centres by one pixel (each still within 0.7 px) and the
  // sub-pixel centres by at most 0.08 px (0.04 px at the 99th percentile).
  int polish_iterations = 50;
  double polish_epsilon = 1e-5;
  int polish_filter = 5;
  double polish_max_shift = 3.0;
  double polish_share_loss = 0.02;
  // The refinement runs on copies of at most this many pixels a picture:
  // each of its iterations visits every pixel (about 15 ms at 512 x 512 on
  // one thread, 4 ms on the half-size copy, which still lands within a few
  // hundredths of a pixel).
  int64_t polish_max_pixels = int64_t(1) << 16;
  // A homography that already verifies more than this share of P is not
  // polished. Off: at 0.9 the integer centres of our scenes stay as they
  // are, but the sub-pixel median of the scenes with shape goes from 0.02
  // to 0.07 px, and the polish mostly runs beside the spline fit anyway.
  double polish_skip_share = 1.0;

  // ---- Smooth, edge-poor pictures ---------------------------------------------

  // The intensity hypotheses are looked for only where the edge result
  // does not sit on a sharp intensity peak: where its sharpness (the least
  // rise of 1 - c under small moves of the template frame, relative to its
  // own 1 - c) is below smooth_gate_sharpness. Pictures with shape and
  // textures pin their edge result far above it (13 and more on the
  // accuracy pairs); wrong maps of smooth pictures lie near 1. The
  // hypotheses replace the edge result when they correlate better by more
  // than smooth_margin.
  double smooth_gate_sharpness = 4.0;
  double smooth_margin = 0.0002;
  // The coarse similarity search: this many angles over the full turn (each
  // at three scales), and the distinct candidates kept from the pictures'
  // pyramid and from their gradient magnitudes'.
  int smooth_angles = 36;
  int smooth_grey_candidates = 3;
  int smooth_gradient_candidates = 2;
  // The enhanced-correlation refinement: at most this many updates, ending
  // below the epsilon, at the coarse levels (3 to 1) and at level 0.
  int smooth_coarse_iterations = 40;
  double smooth_coarse_epsilon = 1e-5;
  int smooth_fine_iterations = 20;
  double smooth_fine_epsilon = 1e-5;
  // The quality figure is scaled by min(1, sharpness / smooth_sharpness_full)
  // of the final map: a map the intensities do not pin (a wrong map of a
  // smooth, rotationally symmetric picture, or a ramp moved along itself) is
  // no better evidenced than a guess, however well its few edges verify.
  double smooth_sharpness_full = 4.0;

  // ---- Outcome ----------------------------------------------------------------

  // The spline is kept only when it verifies more than this percentage of P
  // beyond what the homography verifies.
  int64_t spline_margin_percent = 1;
  // The backward share of the quality figure checks at most this many test
  // edge pixels (evenly spaced in raster order).
  int64_t max_backward_points = 4000;
  // The quality figure takes each share above its chance level, scaled by
  // the room left above chance but by no less than this: a share that
  // chance alone nearly reaches is weak evidence.
  double chance_margin_floor = 0.5;
  // An alignment whose quality figure is below this is doubtful.
  double doubtful_quality = 0.6;
  // A located feature whose confidence is below this may be misplaced.
  double doubtful_confidence = 0.5;
};

}  // namespace korvane
