// The stages of the robust mapping, shared by its sources (hypotheses.cpp,
// nonrigid.cpp, robust_map.cpp) and open to the tests; not for use outside
// refine/. Every stage reads its tuning from the RobustMapOptions it is
// given, and none keeps state between calls.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "core/types.h"
#include "geometry/matrix.h"
#include "refine/direction_channels.h"
#include "refine/plane_map.h"
#include "refine/robust_map_options.h"
#include "refine/spline_basis.h"

namespace korvane::refine_internal {

// Throws std::runtime_error with the message (a sentence for the user)
// unless ok.
inline void require(bool ok, const char* message) {
  if (!ok) throw std::runtime_error(message);
}

// m indices spread evenly over [0, n): round(j (n - 1) / (m - 1)) for j = 0
// .. m - 1, in exact integers. Needs m >= 2.
inline std::vector<int64_t> evenly_spaced(int64_t n, int64_t m) {
  std::vector<int64_t> out(m);
  for (int64_t j = 0; j < m; ++j) out[j] = (2 * j * (n - 1) + (m - 1)) / (2 * (m - 1));
  return out;
}

// ---- Hypotheses and starts (hypotheses.cpp) ---------------------------------

// Indices of the (at most) options.pool_size pairs with the smallest cost
// ratio C[i, x_i] / max(second-smallest of row i, 1), in stable order. A
// matrix of one column takes its only cost as the second-smallest.
std::vector<int> hypothesis_pool(const matrixT<int>& cost, const std::vector<int>& assignment, int n,
                                 const RobustMapOptions& options);

// count minimal samples of three distinct pool positions, each drawn as
// random_int(0, pool_size) (pool_size itself selects the last; a repeated
// position is drawn again). Throws std::runtime_error when the pool has
// fewer than three pairs, or when a position takes more than 10000 draws.
std::vector<std::array<int, 3>> draw_minimal_samples(int pool_size, int count,
                                                    const std::function<int32_t(int32_t, int32_t)>& random_int);

// A template sample with its unit gradient; valid is false for a zero
// gradient (such a sample never scores).
struct ScoredSample {
  double x = 0;
  double y = 0;
  double gx = 0;
  double gy = 0;
  bool valid = false;
};

// The sampled template points with their gradients read from the template
// rasters: every point as a ScoredSample, in order, and the valid ones again
// as the edge samples of the local refinement. The points must lie inside
// the rasters.
struct TemplateSamples {
  std::vector<ScoredSample> scored;
  std::vector<EdgeSample> with_gradient;
};
TemplateSamples template_samples(const PointList& template_points, const EdgeRasters& rasters);

// Number of samples that an affine map carries inside the test picture next
// to (within 2 px) an edge of the channel its carried gradient picks.
int64_t hypothesis_score(const PlaneMap& affine, const std::vector<ScoredSample>& samples,
                         const DirectionChannels& channels);

// The admissible affine maps (affine_from_three_pairs) through the drawn
// minimal samples: draw positions index the pool, pool entries index the
// template points and their partners. In draw order.
std::vector<PlaneMap> affine_hypotheses(const std::vector<std::array<int, 3>>& draws, const std::vector<int>& pool,
                                        const PointList& template_points, const PointList& partners,
                                        const RobustMapOptions& options);

// The options.refined_hypotheses best-scoring hypotheses (stable order),
// each refined by affine passes at options.local_radii over the samples
// with a gradient, then ranked by their new score, best first (stable).
std::vector<PlaneMap> refined_hypotheses(const std::vector<PlaneMap>& hypotheses, const TemplateSamples& samples,
                                         const DirectionChannels& channels, const RobustMapOptions& options);

// Walking the ranked maps, keeps each one that is distinct from all kept so
// far (see RobustMapOptions::start_separation), up to options.max_starts
// (at least one). A non-empty list gives at least one start.
std::vector<PlaneMap> distinct_starts(const std::vector<PlaneMap>& ranked, const PointList& template_points,
                                      const RobustMapOptions& options);

// Whether two maps differ by more than options.start_separation at some
// template point of index 0, options.start_check_step, 2 step, ...
bool maps_differ(const PlaneMap& a, const PlaneMap& b, const PointList& template_points,
                 const RobustMapOptions& options);

// ---- OpenCV (keypoints.cpp) --------------------------------------------------

// OpenCV's own loops run on as many threads as use_opencv_threads last
// set, serially until it is first called. Its pool, reconfigured while a
// stretch of OpenCV work was under way on another thread, corrupted memory
// when a batch mapped pictures side by side: so every stretch of OpenCV
// work (the keypoints, the intensity spline, the polish, the smooth-picture
// stage) holds an OpenCvWork for its length, and the thread count changes
// only while none is held. OpenCV's results do not depend on its thread
// count.
class OpenCvWork {
 public:
  OpenCvWork();
  ~OpenCvWork();
  OpenCvWork(const OpenCvWork&) = delete;
  OpenCvWork& operator=(const OpenCvWork&) = delete;
};

// Sets OpenCV's thread count (1 or less: its loops run on the calling
// thread) when no stretch of OpenCV work is under way; otherwise it stays
// as it is.
void use_opencv_threads(int threads);

// ---- Reduced grey pictures (reduced_grey.cpp) --------------------------------

// A grey picture that may be a reduced copy of the picture the coordinates
// refer to: full-size pixel (x, y) lies at (sx (x + 0.5) - 0.5, sy (y + 0.5)
// - 0.5) in it (pixel centres kept aligned). A plain view has scale 1.
struct ScaledGrey {
  GreyView view;
  double sx = 1;
  double sy = 1;
  ScaledGrey() = default;
  ScaledGrey(const GreyView& v) : view(v) {}  // NOLINT: a full-size picture
  bool empty() const { return view.empty(); }
  void to_copy(double x, double y, double& cx, double& cy) const;
  void to_full(double cx, double cy, double& x, double& y) const;
};

// The smallest whole factor f for which a width x height picture, reduced to
// ceil(width / f) x ceil(height / f), has at most max_pixels (1 for a
// picture that fits, or for max_pixels <= 0).
int reduction_factor(int64_t width, int64_t height, int64_t max_pixels);

// The picture averaged down (area interpolation) by reduction_factor to at
// most max_pixels, with its scale from the full-size coordinates composed;
// a picture that fits is taken as it is (no copy). grey may point into
// pixels: the copy moves with it, so keep it in place.
struct ReducedGrey {
  std::vector<uint8_t> pixels;
  ScaledGrey grey;
};
ReducedGrey reduced_grey(const ScaledGrey& picture, int64_t max_pixels);

// Copies of two pictures at about the same scale, for a stage that compares
// them pixel by pixel: where one picture's copy is the finer by a factor of
// 1.5 or more on either axis (one picture needed reducing and the other
// less or not at all), it is averaged down further by the whole factor
// nearest to that; the other, and two copies that already match, are taken
// as they are (no copy, pixels empty). Each grey may point into its pixels.
void matched_copies(const ScaledGrey& a, const ScaledGrey& b, ReducedGrey out[2]);

// A full-size plane map (template to test) in the copies' coordinates, and
// back; h[8] is kept 1.
PlaneMap plane_in_copies(const PlaneMap& plane, const ScaledGrey& templ, const ScaledGrey& test);
PlaneMap plane_in_full(const PlaneMap& plane, const ScaledGrey& templ, const ScaledGrey& test);

// ---- Keypoint hypotheses (keypoints.cpp) ------------------------------------

// A keypoint of a picture: position, scale, orientation, strength and
// pyramid octave, as the detector gives them.
struct Keypoint {
  double x = 0;
  double y = 0;
  double size = 0;
  double angle = 0;
  double response = 0;
  int octave = 0;
};

// Sorts keypoints into a total order: response descending, then y, x, size,
// angle and octave ascending.
void sort_keypoints(std::vector<Keypoint>& keypoints);

// A match of a template keypoint (px, py) with a test keypoint (qx, qy), and
// the ratio of the nearest descriptor distance to the second nearest.
struct KeypointMatch {
  double px = 0;
  double py = 0;
  double qx = 0;
  double qy = 0;
  double ratio = 0;
};

// The keypoints of a grey picture in their total order, at most
// options.keypoint_limit (the first ones), with their descriptors (one
// row of 128 values each, row-major). Positions and sizes are in full-size
// pixels when the picture is a reduced copy.
struct KeypointSet {
  std::vector<Keypoint> keypoints;
  std::vector<float> descriptors;
  int descriptor_size = 0;
};
KeypointSet picture_keypoints(const ScaledGrey& picture, const RobustMapOptions& options);

// The template keypoints whose nearest test descriptor passes the ratio test
// (options.keypoint_ratio), in template keypoint order.
std::vector<KeypointMatch> match_keypoints(const KeypointSet& templ, const KeypointSet& test,
                                           const RobustMapOptions& options);

// The keypoints of both pictures (on copies of at most
// options.keypoint_max_pixels) and their matches, looked for from
// construction on, one picture per thread of its own beside the caller
// (the one found last matches both), when at least three threads are
// allowed and the caller is not inside a parallel job; otherwise both
// pictures side by side when first asked for. Work started is waited for on
// destruction. The pictures must outlive the search.
class KeypointSearch {
 public:
  KeypointSearch(const ScaledGrey& templ, const ScaledGrey& test, const RobustMapOptions& options);
  // The template keypoints' matches in the test picture (match_keypoints).
  std::vector<KeypointMatch> matches();

 private:
  void find(int i);
  const RobustMapOptions& options_;
  ScaledGrey pictures_[2];
  KeypointSet sets_[2];
  std::vector<KeypointMatch> matches_;
  std::atomic<int> unfinished_{2};
  std::unique_ptr<Beside> beside_[2];  // last: joined before the rest goes
};

// The grey pictures' copies of bounded size (options.grey_max_pixels) and
// the keypoint search on them, as the stage starts them (see
// RobustGreyWork); OpenCV's thread count is set for the run first.
struct GreyStart {
  GreyStart(const GreyView& templ, const GreyView& test, const RobustMapOptions& options);
  // Whether it was started on these grey pictures with these options' grey
  // and keypoint settings.
  bool fits(const GreyView& templ, const GreyView& test, const RobustMapOptions& options) const;
  const RobustMapOptions options;
  GreyView pictures[2];
  ReducedGrey copies[2];
  std::unique_ptr<KeypointSearch> keypoints;  // last: waited for before the copies go
};

// Indices of the (at most) options.keypoint_pool_size matches with the
// smallest ratio, in stable order.
std::vector<int> keypoint_pool(const std::vector<KeypointMatch>& matches, const RobustMapOptions& options);

// The consensus cost of a map: the sum over every match of
// min(|f(p) - q|^2, options.keypoint_inlier_radius^2), in match order.
double consensus_cost(const PlaneMap& map, const std::vector<KeypointMatch>& matches,
                      const RobustMapOptions& options);

// Local optimisation of a hypothesis on its inliers (|f(p) - q| <
// options.keypoint_inlier_radius): a least-squares affine map, then twice a
// normalised least-squares homography, each step on the inliers of the
// previous model; it stops, keeping the last model, when too few inliers
// remain for the next fit.
PlaneMap optimise_on_matches(const PlaneMap& hypothesis, const std::vector<KeypointMatch>& matches,
                             const RobustMapOptions& options);

// The least-squares affine map and the normalised least-squares homography
// through the given matches; false (out untouched) when the system is
// degenerate or the result not finite.
bool affine_least_squares(const std::vector<KeypointMatch>& matches, PlaneMap& out);
bool homography_least_squares(const std::vector<KeypointMatch>& matches, PlaneMap& out);

// The keypoint starts: the admissible affine maps through minimal samples of
// the pool (drawn after the pairs' draws), ranked by consensus cost; walking
// that order, a hypothesis that does not differ from a kept keypoint start is
// skipped, any other is optimised and kept, up to
// options.keypoint_max_starts. Kept starts that do not differ from one of
// the pairs' starts are dropped. Nothing is drawn, and nothing returned,
// with fewer than options.keypoint_min_matches matches.
std::vector<PlaneMap> keypoint_starts(const std::vector<KeypointMatch>& matches, const PointList& template_points,
                                      const std::vector<PlaneMap>& pair_starts,
                                      const std::function<int32_t(int32_t, int32_t)>& random_int,
                                      const RobustMapOptions& options);

// ---- Global plane map (robust_map.cpp) --------------------------------------

// Every edge pixel that has a gradient, with its unit gradient, in raster
// order.
std::vector<EdgeSample> edge_samples(const EdgeRasters& rasters);

// P: the template edge pixels that have a gradient, in raster order; more
// than options.max_icp_points are thinned to that many evenly spaced ones.
std::vector<EdgeSample> icp_points(const EdgeRasters& rasters, const RobustMapOptions& options);

// Every start refined by global_icp over P, and the verified count of each;
// the first start with the largest count wins. Needs at least one start.
struct GlobalFit {
  PlaneMap map;
  int64_t verified = 0;
};
GlobalFit best_global_fit(const std::vector<PlaneMap>& starts, const std::vector<EdgeSample>& points,
                          const DirectionChannels& channels, const RobustMapOptions& options);

// ---- Evidence of the final map (map_evidence.cpp) ---------------------------

// The convex hull of a point set by the monotone chain: its vertices
// counter-clockwise in (x, y) from the smallest (x, y), collinear points
// left out; all distinct points when there are fewer than three.
struct HullPoint {
  double x, y;
};
std::vector<HullPoint> convex_hull(std::vector<HullPoint> points);
// The same chain over every point given. convex_hull first leaves out the
// points strictly inside the polygon of the extreme points in eight
// directions, which cannot be vertices; this is what it must equal.
std::vector<HullPoint> monotone_chain(std::vector<HullPoint> points);

// A map with its Jacobian J = {dX/dx, dX/dy, dY/dx, dY/dy} at (x, y).
using JacobianMap = std::function<void(double x, double y, double& X, double& Y, double J[4])>;

// The plane map, plus the spline b(p) theta when basis is given: the final
// map with its Jacobian. The spline's kernel terms are folded with theta
// once, so a point costs K kernel evaluations.
JacobianMap final_map(const PlaneMap& plane, const SplineBasis* basis, const std::vector<double>* theta);

// What the final map says about every template edge pixel with a gradient:
// verified is a template-sized raster of two-bit codes, 0 where there is no
// such pixel, 1 where the mapped pixel finds no compatible test edge within
// options.verify_radius (the verification rule) and 2 where it does, four
// pixels a byte (pixel x of a row at bits 2 (x mod 4)) in rows of
// verified_row_bytes(width) bytes; the rest is the map's backward evidence.
// Without keep_verified the raster is left empty and only the backward
// evidence is found.
inline int64_t verified_row_bytes(int32_t width) { return (int64_t(width > 0 ? width : 0) + 3) / 4; }
inline uint8_t verified_code(const std::vector<uint8_t>& verified, int32_t width, int64_t row, int64_t column) {
  return uint8_t((verified[size_t(row * verified_row_bytes(width) + column / 4)] >> (2 * (column % 4))) & 3u);
}
struct FinalEvidence {
  std::vector<uint8_t> verified;
  int32_t width = 0;
  int32_t height = 0;
  double backward = 0;
  double backward_chance = 0;
  double forward_chance = 0;
};
FinalEvidence final_evidence(const JacobianMap& map, const EdgeRasters& template_rasters,
                             const EdgeRasters& test_rasters, const DirectionChannels& test_channels,
                             const RobustMapOptions& options, bool keep_verified = true);

// A share above what chance gives, scaled: (share - chance) / max(1 -
// chance, margin_floor), 0 at or below chance. Where chance alone reaches
// most of the way (edges so dense, or a map so collapsed, that nearly every
// position passes), the floor keeps a full share from counting as full
// evidence.
inline double above_chance(double share, double chance, double margin_floor) {
  if (!(share > chance)) return 0.0;
  const double margin = 1.0 - chance;
  return (share - chance) / (margin > margin_floor ? margin : margin_floor);
}

// The bounded quality figure: the larger of the forward share (the
// verification share over P) and the backward share, each taken above its
// chance level (options.chance_margin_floor), in [0, 1].
inline double bounded_quality(double forward, double forward_chance, double backward, double backward_chance,
                              const RobustMapOptions& options) {
  const double f = above_chance(forward, forward_chance, options.chance_margin_floor);
  const double b = above_chance(backward, backward_chance, options.chance_margin_floor);
  const double q = f > b ? f : b;
  return q < 0 ? 0.0 : (q > 1 ? 1.0 : q);
}

// Whether the map's change of area (the determinant of its Jacobian) at the
// mean of P lies strictly between options.min_area_scale and
// options.max_area_scale, the range the hypotheses admit; false for an
// empty P.
bool plausible_area_scale(const JacobianMap& map, const std::vector<EdgeSample>& points,
                          const RobustMapOptions& options);

// Template edge pixels with a gradient strictly inside the box (left < x <
// right, top < y < bottom, picture pixels) and how many of them the raster
// marks verified.
struct BoxEvidence {
  int64_t edge_pixels = 0;
  int64_t verified = 0;
};
BoxEvidence box_evidence(const std::vector<uint8_t>& verified, int32_t width, int32_t height, int64_t left,
                         int64_t top, int64_t right, int64_t bottom);

// ---- Non-rigid stage (nonrigid.cpp) -----------------------------------------

// The spline's frame over P: c0 = mean, s0 = RMS distance from c0, at most
// max_centres centres over the bounding box of the normalised points. Throws
// std::invalid_argument (from SplineBasis) for a degenerate layout.
SplineBasis spline_frame(const std::vector<EdgeSample>& points,
                         int max_centres = RobustMapOptions{}.max_spline_centres);

// A cell of the offset search: its mean template point, the offset of the
// test edges from H there, and the weight (contrast) of the offset.
struct SplineCell {
  double x = 0;
  double y = 0;
  double ox = 0;
  double oy = 0;
  double weight = 0;
};

// The cells of the spline stage: squares of side options.cell_side s0 over
// P from its minimum corner, in raster order. members lists the indices of
// P grouped by square, square c holding members[start[c] .. start[c + 1]);
// cells lists the squares with at least options.cell_min_points points (at
// most options.max_cells of them, evenly spaced).
struct CellGroups {
  std::vector<int64_t> members;
  std::vector<int64_t> start;
  std::vector<int64_t> cells;
};
CellGroups cell_groups(const std::vector<EdgeSample>& points, double s0, const RobustMapOptions& options);

// Squares of side options.cell_side s0 over P from its minimum corner with
// at least options.cell_min_points points (at most options.max_cells, evenly
// spaced); each searches offsets on the options.cell_step grid within
// +-min(round(options.cell_reach s0), options.cell_max_reach), keeps cells
// of positive contrast and refines the best offset to the pixel (+-2 px).
// Cells in raster order.
std::vector<SplineCell> cell_search(const PlaneMap& plane, const std::vector<EdgeSample>& points, double s0,
                                    const DirectionChannels& channels, const RobustMapOptions& options);

// The cells whose offset is a plausible bend: an offset farther than
// max(options.cell_offset_floor, options.cell_offset_spread x the median
// offset length) from H comes from a wrong match (repeated structure, a
// neighbouring edge) and would bend the spline where no other cell
// contradicts it. Order is kept.
std::vector<SplineCell> consistent_cells(const std::vector<SplineCell>& cells, const RobustMapOptions& options);

// Fits theta (K x 2) to the cells: weighted least squares with bending weight
// options.cell_bending, options.cell_fit_passes passes, each keeping the
// cells whose residual is below max(options.cell_residual_floor,
// options.cell_residual_spread x the median residual). Returns false (theta
// untouched) when not even the first system can be solved; *cells_used is
// the number of cells in the last solved system.
bool fit_cells(const SplineBasis& basis, const std::vector<SplineCell>& cells, const RobustMapOptions& options,
               std::vector<double>& theta, int64_t* cells_used = nullptr);

// b(p), db/dx and db/dy of every point, |P| x K each, and the basis's
// padded bending matrix.
struct BasisTable {
  int k = 0;
  std::vector<double> bending;
  std::vector<double> b;
  std::vector<double> bx;
  std::vector<double> by;
};
BasisTable basis_table(const SplineBasis& basis, const std::vector<EdgeSample>& points);

// The dense passes at options.dense_radii with bending weight
// options.dense_bending per inlier, starting from theta; a pass with fewer
// than options.dense_inliers_per_term x K inliers, or a singular system,
// ends them.
void dense_passes(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                  const DirectionChannels& channels, const RobustMapOptions& options, std::vector<double>& theta);

// Points of P verified (within options.verify_radius of a compatible edge)
// under f = H + b theta, normals carried by f's Jacobian.
int64_t spline_verified_count(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                              const DirectionChannels& channels, const RobustMapOptions& options,
                              const std::vector<double>& theta);

// The whole non-rigid stage on top of H: frame, cell offsets, their fit, the
// dense passes and the verification count. fitted is false (and nothing else
// set) when P admits no spline frame.
struct SplineFit {
  bool fitted = false;
  SplineBasis basis;
  std::vector<double> theta;  // K x 2, row-major
  int64_t cells = 0;          // cells in the last solved cell fit
  int64_t verified = 0;       // points of P verified under H + b theta
  bool from_intensity = false;  // the cells came from intensity patches
};
SplineFit fit_spline(const PlaneMap& plane, const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                     const RobustMapOptions& options);

// The part of the non-rigid stage after the cell offsets: the consistent
// cells' fit, the dense passes and the verification count, in the given
// frame.
SplineFit spline_from_cells(const PlaneMap& plane, const std::vector<EdgeSample>& points,
                            const DirectionChannels& channels, const RobustMapOptions& options,
                            const SplineBasis& basis, const std::vector<SplineCell>& cells);

// ---- Intensity stages (intensity.cpp) ---------------------------------------

// The cell offsets from intensities: for each cell of cell_groups, the
// template patch of half-side options.intensity_patch_half around the
// cell's rounded mean point is correlated (zero-mean normalised) with the
// test picture resampled into the template frame by H, over the patch grown
// by round(options.cell_reach s0). A peak of at least
// options.intensity_min_peak with positive contrast (the peak minus the
// best value farther than options.cell_contrast_gap) gives, refined by a
// parabola per axis, the template-frame offset u; the cell's offset is
// J_H(m) u at its mean point m, weighted by the contrast. Cells too small
// or flat, or whose search window leaves the test picture, give nothing.
// Cells in raster order. On reduced copies the patches, the reach (also
// bounded by options.cell_max_reach) and the correlation are in the copies'
// pixels; points, cells and offsets stay in full-size pixels.
std::vector<SplineCell> intensity_cells(const PlaneMap& plane, const std::vector<EdgeSample>& points, double s0,
                                        const ScaledGrey& templ, const ScaledGrey& test,
                                        const RobustMapOptions& options);

// The non-rigid stage on top of H with the intensity cells instead of the
// edge cells; fitted is false when P admits no spline frame.
SplineFit fit_intensity_spline(const PlaneMap& plane, const std::vector<EdgeSample>& points,
                               const DirectionChannels& channels, const ScaledGrey& templ, const ScaledGrey& test,
                               const RobustMapOptions& options);

// The three guards of the intensity polish: the polished map correlates
// better than the homography (c1 > c0), moves no point of P by
// options.polish_max_shift or more (max_shift is the largest move), and
// verifies at least the homography's share minus options.polish_share_loss.
bool polish_accepted(double c0, double c1, double max_shift, int64_t verified_before, int64_t verified_after,
                     int64_t total, const RobustMapOptions& options);

// The intensity polish of a homography result: the enhanced correlation
// coefficient maximised over the 8 parameters from H (OpenCV's
// findTransformECC) on copies of at most options.polish_max_pixels, kept
// under polish_accepted. c0 and c1 are the correlations of the pre-filtered
// template copy with the pre-filtered test copy resampled by H and by the
// polished map, over their overlap (c1 = c0 when the refinement failed).
struct Polish {
  PlaneMap map;
  int64_t verified = 0;
  bool accepted = false;
  double c0 = 0;
  double c1 = 0;
};
Polish intensity_polish(const PlaneMap& plane, int64_t verified, const std::vector<EdgeSample>& points,
                        const DirectionChannels& channels, const ScaledGrey& templ, const ScaledGrey& test,
                        const RobustMapOptions& options);

// The spline is kept only when it verifies more than
// options.spline_margin_percent % of the total points beyond the
// homography's count (compared in exact integers).
inline bool spline_accepted(int64_t spline_count, int64_t plane_count, int64_t total,
                            const RobustMapOptions& options) {
  return (spline_count - plane_count) * 100 > total * options.spline_margin_percent;
}

}  // namespace korvane::refine_internal
