// Robust mapping: starting from the shape-context pairs, aligns the whole
// template edge map with the test edge map (a global homography found from
// affine hypotheses and refined edge to edge), then adds a regularised spline
// for smooth non-rigid bends. The result is deterministic: the same inputs,
// options and random draws give the same map whatever the thread count. The
// stages themselves are declared in refine/refine_internal.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/types.h"
#include "geometry/matrix.h"
#include "refine/plane_map.h"
#include "refine/robust_map_options.h"
#include "refine/spline_basis.h"

namespace korvane {

// The robust stage's steps after the hypotheses, in the order they start.
enum class RobustStep { Refining, GlobalFit, SplineFit };

class RobustMap;
struct RobustInput;
namespace refine_internal {
struct GreyStart;
}

// The robust stage's work on the grey pictures alone (their keypoints and
// matches), started ahead of the stage: where threads are to spare it runs
// beside whatever comes before the stage from construction on. The pictures
// must stay unchanged and outlive it; the destructor waits for work started.
class RobustGreyWork {
 public:
  RobustGreyWork(const GreyView& template_grey, const GreyView& test_grey, const RobustMapOptions& options = {});
  ~RobustGreyWork();
  RobustGreyWork(const RobustGreyWork&) = delete;
  RobustGreyWork& operator=(const RobustGreyWork&) = delete;

 private:
  friend RobustMap robust_map(const RobustInput& input);
  std::unique_ptr<refine_internal::GreyStart> start_;
};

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
  // Both loaded grey pictures, for the keypoint starts; empty views leave
  // those out.
  GreyView template_grey;
  GreyView test_grey;
  // The program's random_int(a, b), continued after the sampling draws.
  std::function<int32_t(int32_t, int32_t)> random_int;
  // The stage's tuning; the defaults are the designed values.
  RobustMapOptions options;
  // The grey work started ahead of the stage, when there is one: it is used
  // when it was started on these grey pictures with these options' grey and
  // keypoint settings, and the stage starts its own otherwise.
  RobustGreyWork* grey_work = nullptr;
  // When set, called as each step is about to start; whatever it throws
  // ends the stage with nothing kept (a running command's cancel check).
  std::function<void(RobustStep step)> step;
};

// Figures of one run, for display and diagnosis.
struct RobustStats {
  int64_t hypotheses = 0;     // minimal samples that gave an admissible affine map
  int64_t starts = 0;         // distinct starts refined globally
  int64_t keypoint_matches = 0;  // keypoint matches that passed the ratio test
  int64_t keypoint_starts = 0;   // of the starts, those from the keypoints
  int64_t icp_points = 0;     // |P|
  int64_t plane_verified = 0; // points of P verified under the homography
  // The spline figures (these three and spline_size) describe the better
  // spline candidate fitted, kept or not; they stay 0 where none was fitted,
  // as where the homography verifies so much that no spline could be kept.
  int64_t spline_cells = 0;   // cells that entered the spline fit
  int64_t spline_verified = 0;
  bool spline_from_intensity = false;  // the spline's cells came from intensity patches
  bool polished = false;               // the homography was polished on the intensities
  // Smooth, edge-poor pictures (with grey pictures): the template's edge
  // density, the intensity correlation c of the edge result, the sharpness
  // of its correlation peak and of the final map's, whether the intensity
  // hypotheses were looked for, their c (-2 where not computed), whether
  // they came from the gradient pyramid, replaced the edge result and got a
  // spline on top.
  double edge_density = 0;
  double intensity_score_edge = -2;
  double intensity_sharpness_edge = 0;
  double intensity_sharpness = 0;
  bool smooth_gate_opened = false;
  double intensity_score_found = -2;
  bool intensity_from_gradient = false;
  bool intensity_chosen = false;
  bool intensity_spline_kept = false;
  int spline_size = 0;        // K
};

class RobustMap {
 public:
  RobustMap() = default;
  // A map that is the given plane map alone (no spline), quality 0.
  explicit RobustMap(const PlaneMap& plane) : plane_(plane) {}
  // The position in the test picture of template point (x, y).
  void map(double x, double y, double& mx, double& my) const;
  // The bounded quality figure, in [0, 1]: the larger of the verification
  // share (template edges that find a compatible test edge) and the
  // backward share (test edges that find a compatible carried template
  // edge), each taken above the share that chance would give with edge maps
  // as dense as these (so that unrelated pictures score low however dense
  // their edges are).
  double quality() const { return quality_; }
  // The share of the test edge pixels under the carried template edge map
  // that have a compatible carried template edge within 1.5 px.
  double backward_share() const { return backward_; }
  // The shares chance would give: of the verification share and of the
  // backward share.
  double forward_chance() const { return forward_chance_; }
  double backward_chance() const { return backward_chance_; }
  // The confidence of a feature boxed in the template: the share of the
  // template edge pixels (with a gradient) strictly inside the box, in
  // template picture pixels, that the final map carries within
  // options.verify_radius of a compatible test edge; 0 for a box without
  // such pixels.
  double confidence(int64_t left, int64_t top, int64_t right, int64_t bottom) const;
  // A feature whose confidence is below this may be misplaced.
  double doubtful_confidence() const { return doubtful_confidence_; }
  // Whether the quality lies below the run's options.doubtful_quality; a
  // map not made by robust_map (quality 0) is doubtful.
  bool doubtful() const { return doubtful_; }
  // Share of P within options.verify_radius of a compatible test edge under
  // the final map.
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
  bool doubtful_ = true;
  double share_ = 0;
  double backward_ = 0;
  double forward_chance_ = 0;
  double backward_chance_ = 0;
  double doubtful_confidence_ = 0.5;
  // Per template pixel, two bits each in rows of whole bytes: 0 no edge
  // pixel with a gradient, 1 not verified, 2 verified under the final map.
  std::vector<uint8_t> verified_;
  int32_t verified_width_ = 0;
  int32_t verified_height_ = 0;
  RobustStats stats_;
};

// The whole robust stage. Throws std::runtime_error with a sentence for the
// user when the inputs are unusable (a pointer or raster missing, fewer than
// three sampled points, sizes that do not match, a point outside the
// template, no test edge pixels, fewer template edge points than
// options.min_inliers) or no consistent alignment exists. Draws from
// input.random_int only for the minimal samples: those of the pairs, then
// those of the keypoint matches.
RobustMap robust_map(const RobustInput& input);

}  // namespace korvane
