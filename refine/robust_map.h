// Robust mapping: starting from the shape-context pairs, aligns the whole
// template edge map with the test edge map (a global homography found from
// affine hypotheses and refined edge to edge), then adds a regularised spline
// for smooth non-rigid bends. The result is deterministic: the same inputs
// and random draws give the same map whatever the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"
#include "geometry/matrix.h"
#include "refine/direction_channels.h"
#include "refine/plane_map.h"
#include "refine/spline_basis.h"

namespace korvane {

struct RobustInput {
  // The template's sampled points p_i and their partners q_i (partners[i]
  // belongs to template_points[i]), as left by the assignment.
  const PointList* template_points = nullptr;
  const PointList* partners = nullptr;
  // The n x n integer cost matrix and the assignment's row solution: row i's
  // partner is column assignment[i].
  const matrixT<int>* cost = nullptr;
  const std::vector<int>* assignment = nullptr;
  // Both finished edge pictures.
  EdgeRasters template_rasters;
  EdgeRasters test_rasters;
  // The program's random_int(a, b), continued after the sampling draws.
  std::function<int32_t(int32_t, int32_t)> random_int;
};

// Figures of one run, for display and diagnosis.
struct RobustStats {
  int64_t hypotheses = 0;     // minimal samples that gave an admissible affine map
  int64_t starts = 0;         // distinct starts refined globally
  int64_t icp_points = 0;     // |P|
  int64_t plane_verified = 0; // points of P verified under the homography
  int64_t spline_cells = 0;   // cells that entered the spline fit
  int64_t spline_verified = 0;
  int spline_size = 0;        // K
};

class RobustMap {
 public:
  RobustMap() = default;
  // A map that is the given plane map alone (no spline), quality 0.
  explicit RobustMap(const PlaneMap& plane) : plane_(plane) {}
  // The position in the test picture of template point (x, y).
  void map(double x, double y, double& mx, double& my) const;
  // Final verification share over the effective edge ratio; an alignment
  // below 0.6 is doubtful.
  double quality() const { return quality_; }
  bool doubtful() const { return quality_ < 0.6; }
  // Share of P within 1.5 px of a compatible test edge under the final map.
  double verification_share() const { return share_; }
  bool has_spline() const { return spline_; }
  const PlaneMap& plane() const { return plane_; }
  const SplineBasis& basis() const { return basis_; }
  // K x 2 row-major spline coefficients (empty without a spline).
  const std::vector<double>& coefficients() const { return theta_; }
  const RobustStats& stats() const { return stats_; }

 private:
  friend RobustMap robust_map(const RobustInput& input);
  PlaneMap plane_;
  bool spline_ = false;
  SplineBasis basis_;
  std::vector<double> theta_;
  double quality_ = 0;
  double share_ = 0;
  RobustStats stats_;
};

// The whole robust stage. Throws std::runtime_error with a sentence for the
// user when the inputs are unusable or no consistent alignment exists.
RobustMap robust_map(const RobustInput& input);

// ---- Stages, exposed for testing and tuning --------------------------------

// Indices of the (at most) 100 pairs with the smallest cost ratio
// C[i, x_i] / max(second-smallest of row i, 1), in stable order.
std::vector<int> hypothesis_pool(const matrixT<int>& cost, const std::vector<int>& assignment, int n);

// count minimal samples of three distinct pool positions, each drawn as
// random_int(0, pool_size) (pool_size itself selects the last; a repeated
// position is drawn again).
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

// Number of samples that an affine map carries inside the test picture next
// to (within 2 px) an edge of the channel its carried gradient picks.
int64_t hypothesis_score(const PlaneMap& affine, const std::vector<ScoredSample>& samples,
                         const DirectionChannels& channels);

// The template edge pixels that have a gradient, in raster order; more than
// 4000 are thinned to 4000 evenly spaced ones (index round(j (n-1) / 3999)).
std::vector<EdgeSample> icp_points(const uint8_t* edges, const int32_t* dx, const int32_t* dy, int32_t width,
                                   int32_t height);

// The spline's frame over P: c0 = mean, s0 = RMS distance from c0, centres
// over the bounding box of the normalised points.
SplineBasis spline_frame(const std::vector<EdgeSample>& points);

// A cell of the offset search: its mean template point, the offset of the
// test edges from H there, and the weight (contrast) of the offset.
struct SplineCell {
  double x = 0;
  double y = 0;
  double ox = 0;
  double oy = 0;
  double weight = 0;
};

// Squares of side 0.4 s0 over P from its minimum corner with at least 20
// points (at most 120, evenly spaced); each searches offsets on a 3 px grid
// within +-round(0.2 s0), keeps cells of positive contrast and refines the
// best offset to the pixel.
std::vector<SplineCell> cell_search(const PlaneMap& plane, const std::vector<EdgeSample>& points, double s0,
                                    const DirectionChannels& channels);

// The cells whose offset is a plausible bend: an offset farther than
// max(8 px, 3 x the median offset length) from H comes from a wrong match
// (repeated structure, a neighbouring edge) and would bend the spline where
// no other cell contradicts it. Order is kept.
std::vector<SplineCell> consistent_cells(const std::vector<SplineCell>& cells);

// Fits theta (K x 2) to the cells: weighted least squares with bending weight
// 0.001, three passes, each keeping the cells whose residual is below
// max(4 px, 3 x the median residual). Returns false (theta untouched) when
// not even the first system can be solved.
bool fit_cells(const SplineBasis& basis, const std::vector<SplineCell>& cells, std::vector<double>& theta,
               int64_t* cells_used = nullptr);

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

// The dense passes at 6,6,4,4,3,3,2,2,2,2 with lambda = 1e-4, starting from
// theta; a pass with fewer than 3K inliers ends them.
void dense_passes(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                  const DirectionChannels& channels, std::vector<double>& theta);

// Points of P verified (within 1.5 px of a compatible edge) under
// f = H + b theta, normals carried by f's Jacobian.
int64_t spline_verified_count(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                              const DirectionChannels& channels, const std::vector<double>& theta);

// The spline is kept only when its verification share beats the
// homography's by more than 0.01 (compared in counts over total points).
inline bool spline_accepted(int64_t spline_count, int64_t plane_count, int64_t total) {
  return (spline_count - plane_count) * 100 > total;
}

// Verification share / min(1, test edge pixels / template edge pixels).
double quality_figure(double share, int64_t test_edge_pixels, int64_t template_edge_pixels);

// ---- Locating boxes ---------------------------------------------------------

struct RobustFeature {
  std::vector<double> x;   // mapped points, sub-pixel
  std::vector<double> y;
  PointList points;        // the same, rounded to the nearest pixel
  double centre_x = 0;     // sub-pixel centre (mean of the mapped points)
  double centre_y = 0;
  ImagePoint centre;       // the centre rounded to the nearest pixel
};

// floor(v + 0.5), clamped to the 32-bit range.
int32_t round_to_pixel(double v);

// The template samples strictly inside the box (left < x < right,
// top - 25 < y < bottom - 25), mapped by f. With reduce, only the mapped
// points closer to their mean than the mean distance stay (fewer than two
// points reduce to none). An empty result has the centre (0, 0).
RobustFeature locate_box(const RobustMap& map, const PointList& template_points, const SelectionBox& box,
                         bool reduce);

}  // namespace korvane
