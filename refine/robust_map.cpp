// The robust mapping as a sequence of stages: the inputs are checked, affine
// hypotheses give a few distinct starts (hypotheses.cpp), each start is
// refined edge to edge into a homography and the best verified one wins,
// and a spline on top of it is kept when it verifies clearly more
// (nonrigid.cpp).
#include "refine/robust_map.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "core/parallel.h"
#include "refine/refine_internal.h"
#include "refine/smooth_pictures.h"

namespace korvane {

using namespace refine_internal;

namespace refine_internal {

namespace {

// Calls visit(s) for the edge pixels with a gradient, in raster order, as
// edge samples, until visit returns false.
template <class Visit>
void visit_edge_samples(const EdgeRasters& rasters, Visit visit) {
  for (int32_t y = 0; y < rasters.height; ++y) {
    for (int32_t x = 0; x < rasters.width; ++x) {
      const int64_t i = int64_t(y) * rasters.width + x;
      if (!rasters.edges[i]) continue;
      EdgeSample s;
      if (!unit_gradient(rasters.dx[i], rasters.dy[i], s.gx, s.gy)) continue;
      s.x = x;
      s.y = y;
      if (!visit(s)) return;
    }
  }
}

}  // namespace

std::vector<EdgeSample> edge_samples(const EdgeRasters& rasters) {
  std::vector<EdgeSample> all;
  visit_edge_samples(rasters, [&](const EdgeSample& s) {
    all.push_back(s);
    return true;
  });
  return all;
}

std::vector<EdgeSample> icp_points(const EdgeRasters& rasters, const RobustMapOptions& options) {
  // Counted first, so that a large edge map is thinned as it is scanned
  // rather than listed whole.
  const int64_t pixels = int64_t(std::max(rasters.width, 0)) * std::max(rasters.height, 0);
  int64_t n = 0;
  for (int64_t i = 0; i < pixels; ++i) n += rasters.edges[i] && (rasters.dx[i] != 0 || rasters.dy[i] != 0) ? 1 : 0;
  const int64_t limit = options.max_icp_points;
  if (n <= limit) return edge_samples(rasters);
  const std::vector<int64_t> picked = evenly_spaced(n, limit);
  std::vector<EdgeSample> out;
  out.reserve(size_t(limit));
  int64_t j = 0;  // the sample's number among all of them
  size_t next = 0;
  visit_edge_samples(rasters, [&](const EdgeSample& s) {
    for (; next < picked.size() && picked[next] == j; ++next) out.push_back(s);
    ++j;
    return next < picked.size();
  });
  return out;
}

GlobalFit best_global_fit(const std::vector<PlaneMap>& starts, const std::vector<EdgeSample>& points,
                          const DirectionChannels& channels, const RobustMapOptions& options) {
  // The starts' passes go in rounds over the pool; each pass's sums use the
  // same fixed blocks as on its own, so the outcome is the same.
  std::vector<PlaneMap> finished(starts);
  global_icp_all(finished, points, channels, options);
  GlobalFit best;
  best.verified = -1;
  for (const PlaneMap& map : finished) {
    const int64_t verified = verified_count(map, points, channels, options);
    if (verified > best.verified) {
      best.verified = verified;
      best.map = map;
    }
  }
  return best;
}

}  // namespace refine_internal

RobustGreyWork::RobustGreyWork(const GreyView& template_grey, const GreyView& test_grey,
                               const RobustMapOptions& options)
    : start_(std::make_unique<GreyStart>(template_grey, test_grey, options)) {}

RobustGreyWork::~RobustGreyWork() = default;

namespace {

void check_input(const RobustInput& in) {
  const EdgeRasters& tr = in.template_rasters;
  const EdgeRasters& sr = in.test_rasters;
  require(in.template_points && in.partners && in.cost && in.assignment,
          "Robust mapping needs the sampled points, their partners, the cost matrix and the assignment.");
  require(tr.edges && tr.dx && tr.dy && sr.edges && sr.dx && sr.dy,
          "Robust mapping needs both edge maps and their gradients.");
  require(tr.width > 0 && tr.height > 0 && sr.width > 0 && sr.height > 0,
          "Robust mapping needs two pictures of non-zero size.");
  require(bool(in.random_int), "Robust mapping needs a random source.");
  require((in.template_grey.empty() || (in.template_grey.width == tr.width && in.template_grey.height == tr.height)) &&
              (in.test_grey.empty() || (in.test_grey.width == sr.width && in.test_grey.height == sr.height)),
          "Robust mapping: a grey picture does not match its edge map.");
  const PointList& tp = *in.template_points;
  const int n = int(tp.size());
  require(n >= 3, "Robust mapping needs at least three sampled template points.");
  require(int(in.partners->size()) >= n && int(in.assignment->size()) >= n && int(in.cost->rows()) >= n &&
              int(in.cost->columns()) >= n,
          "Robust mapping: the partners, cost matrix and assignment do not match the sampled points.");
  for (int i = 0; i < n; ++i) {
    require(tp[i].x >= 0 && tp[i].y >= 0 && tp[i].x < tr.width && tp[i].y < tr.height,
            "Robust mapping: a sampled template point lies outside the template picture.");
    const int a = (*in.assignment)[i];
    require(a >= 0 && a < int(in.cost->columns()), "Robust mapping: the assignment is out of range.");
  }
}

}  // namespace

void RobustMap::map(double x, double y, double& mx, double& my) const {
  plane_.apply(x, y, mx, my);
  if (!spline_) return;
  const int k = basis_.size();
  std::vector<double> b(k);
  basis_.evaluate(x, y, b.data());
  for (int j = 0; j < k; ++j) {
    mx += b[j] * theta_[2 * j];
    my += b[j] * theta_[2 * j + 1];
  }
}

double RobustMap::confidence(int64_t left, int64_t top, int64_t right, int64_t bottom) const {
  const BoxEvidence box = box_evidence(verified_, verified_width_, verified_height_, left, top, right, bottom);
  return box.edge_pixels > 0 ? double(box.verified) / double(box.edge_pixels) : 0.0;
}

RobustMap robust_map(const RobustInput& in) {
  check_input(in);
  const RobustMapOptions& options = in.options;
  const PointList& tp = *in.template_points;
  const EdgeRasters& sr = in.test_rasters;
  // The grey stages read copies of bounded size (the pictures themselves
  // when they are small enough). The keypoints need nothing else, so where
  // there are threads to spare they are looked for beside the edge stages
  // (from before the stage when its grey work was started ahead of it),
  // whether or not the pairs then leave them a use.
  const bool have_grey = !in.template_grey.empty() && !in.test_grey.empty();
  std::unique_ptr<GreyStart> own_grey;
  GreyStart* grey = in.grey_work ? in.grey_work->start_.get() : nullptr;
  if (!grey || !grey->fits(in.template_grey, in.test_grey, options)) {
    own_grey = std::make_unique<GreyStart>(in.template_grey, in.test_grey, options);
    grey = own_grey.get();
  }
  const ScaledGrey& template_grey = grey->copies[0].grey;
  const ScaledGrey& test_grey = grey->copies[1].grey;
  // The smooth-picture stage reads the same copies.
  const bool smooth_grey = have_grey;
  KeypointSearch& keypoints = *grey->keypoints;
  const DirectionChannels channels(sr.edges, sr.dx, sr.dy, sr.width, sr.height);
  require(channels.edge_pixel_count() > 0, "The test edge map has no edge pixels to align with.");
  RobustMap result;
  RobustStats& stats = result.stats_;

  // Affine hypotheses from minimal samples of the most distinctive pairs,
  // refined locally and thinned to distinct starts.
  const TemplateSamples samples = template_samples(tp, in.template_rasters);
  const std::vector<int> pool = hypothesis_pool(*in.cost, *in.assignment, int(tp.size()), options);
  const auto draws = draw_minimal_samples(int(pool.size()), options.minimal_samples, in.random_int);
  const std::vector<PlaneMap> hypotheses = affine_hypotheses(draws, pool, tp, *in.partners, options);
  stats.hypotheses = int64_t(hypotheses.size());
  if (in.step) in.step(RobustStep::Refining);
  const std::vector<PlaneMap> starts =
      distinct_starts(refined_hypotheses(hypotheses, samples, channels, options), tp, options);
  stats.starts = int64_t(starts.size());

  // Global edge-to-edge refinement of every start; the best verified wins.
  if (in.step) in.step(RobustStep::GlobalFit);
  const std::vector<EdgeSample> points = icp_points(in.template_rasters, options);
  require(int64_t(points.size()) >= options.min_inliers, "The template edge map has too few edge pixels to align.");
  stats.icp_points = int64_t(points.size());
  // The edge result of a plane map: the map, and the spline on top of it
  // when that verifies clearly more. Of the two spline candidates, from
  // edge cells and from intensity cells, the one verifying more is taken
  // (the edge cells' on a tie); the intensity candidate is left out when
  // the edge one already verifies most of P, and is added only once the
  // plane map is final (intensity_pending until then).
  struct EdgeResult {
    GlobalFit plane;
    SplineFit spline;
    bool spline_kept = false;
    bool intensity_pending = false;
    int64_t count = -1;
  };
  const auto keep_better_spline = [&](EdgeResult& r) {
    if (r.spline.fitted && spline_accepted(r.spline.verified, r.plane.verified, int64_t(points.size()), options)) {
      r.spline_kept = true;
      r.count = r.spline.verified;
    }
  };
  // A spline verifies at most every point of P: where even that would not
  // be clearly more than the plane map verifies, no spline candidate can be
  // kept, and none is fitted.
  const auto spline_can_win = [&](const GlobalFit& plane) {
    const int64_t total = int64_t(points.size());
    return spline_accepted(total, plane.verified, total, options);
  };
  const auto edge_result = [&](const GlobalFit& plane) {
    EdgeResult r;
    r.plane = plane;
    r.count = plane.verified;
    if (!spline_can_win(plane)) return r;
    r.spline = fit_spline(plane.map, points, channels, options);
    r.intensity_pending = have_grey && !(r.spline.fitted && double(r.spline.verified) >
                                                                 options.intensity_skip_share * double(points.size()));
    keep_better_spline(r);
    return r;
  };
  const auto add_intensity_candidate = [&](EdgeResult& r) {
    if (!r.intensity_pending) return;
    r.intensity_pending = false;
    SplineFit alternative = fit_intensity_spline(r.plane.map, points, channels, template_grey, test_grey, options);
    if (alternative.fitted && (!r.spline.fitted || alternative.verified > r.spline.verified)) {
      r.spline = std::move(alternative);
      r.spline_kept = false;
      r.count = r.plane.verified;
      keep_better_spline(r);
    }
  };
  // The polish of a plane map that stays final unless its spline is kept
  // runs beside that spline's fit where a thread is to spare; it is of no
  // use when the spline is kept.
  const auto polish_wanted = [&](const GlobalFit& plane) {
    return have_grey && !(double(plane.verified) > options.polish_skip_share * double(points.size()));
  };
  GlobalFit early_plane;
  Polish early_polish;
  std::unique_ptr<Beside> early_task;
  const auto polish_beside = [&](const GlobalFit& plane) {
    if (!polish_wanted(plane)) return;
    early_plane = plane;
    early_task = std::make_unique<Beside>(
        [&] {
          early_polish = intensity_polish(early_plane.map, early_plane.verified, points, channels, template_grey,
                                          test_grey, options);
        },
        true);
    if (!early_task->concurrent()) early_task.reset();
  };
  const auto final_plane = [&](const GlobalFit& plane) {
    return double(plane.verified) > options.keypoint_skip_share * double(points.size());  // no keypoints then
  };

  // Keypoint matches of the grey pictures give up to two more starts where
  // they differ from those of the pairs. They come after the pairs' starts,
  // so their plane map wins only by verifying strictly more.
  bool keypoints_tried = false;
  GlobalFit from_keypoints;
  from_keypoints.verified = -1;
  const auto try_keypoints = [&] {
    keypoints_tried = true;
    const std::vector<KeypointMatch> matches = keypoints.matches();
    stats.keypoint_matches = int64_t(matches.size());
    const std::vector<PlaneMap> extra = keypoint_starts(matches, tp, starts, in.random_int, options);
    stats.keypoint_starts = int64_t(extra.size());
    stats.starts += stats.keypoint_starts;
    if (!extra.empty()) from_keypoints = best_global_fit(extra, points, channels, options);
  };

  if (in.step) in.step(RobustStep::SplineFit);
  EdgeResult best;
  GlobalFit from_pairs;
  from_pairs.verified = -1;
  if (!starts.empty()) from_pairs = best_global_fit(starts, points, channels, options);
  if (have_grey && double(from_pairs.verified) <= options.keypoint_first_share * double(points.size())) {
    // The pairs' plane map verifies so little that it is rarely the answer
    // (stochastic textures, where the pairs carry no position): the
    // keypoints' plane map comes first, and where it verifies more the
    // pairs' spline is never fitted.
    try_keypoints();
    if (from_keypoints.verified > from_pairs.verified) {
      polish_beside(from_keypoints);
      best = edge_result(from_keypoints);
    } else if (from_pairs.verified >= 0) {
      best = edge_result(from_pairs);
    }
  } else if (from_pairs.verified >= 0) {
    if (final_plane(from_pairs)) polish_beside(from_pairs);
    best = edge_result(from_pairs);
  }

  // When the pairs' edge result already verifies most of P, the keypoints
  // are not looked for; the pairs' intensity candidate waits until the
  // keypoints have had their chance, since it is of no use when their plane
  // map wins.
  const bool verified_well = best.count >= 0 && double(best.count) > options.keypoint_skip_share * double(points.size());
  if (have_grey && !verified_well && !keypoints_tried) {
    try_keypoints();
    if (from_keypoints.verified > best.plane.verified || (best.count < 0 && from_keypoints.verified >= 0)) {
      polish_beside(from_keypoints);
      best = edge_result(from_keypoints);
    }
  }
  if (best.count >= 0) add_intensity_candidate(best);
  require(best.count >= 0, "No consistent alignment was found: the matched pairs admit no plausible map.");
  stats.plane_verified = best.plane.verified;
  result.plane_ = best.plane.map;
  int64_t final_count = best.count;
  if (best.spline.fitted) {
    stats.spline_size = best.spline.basis.size();
    stats.spline_cells = best.spline.cells;
    stats.spline_verified = best.spline.verified;
    stats.spline_from_intensity = best.spline.from_intensity;
  }
  // Smooth, edge-poor pictures: where the intensities do not pin the edge
  // result, a map is looked for in them and may replace it (a homography
  // edge result is polished beside that search, more cheaply than on its
  // own); the quality takes into account how sharply the intensities pin
  // the final map.
  SmoothGate smooth;
  if (smooth_grey) {
    smooth = smooth_gate(in.template_rasters, template_grey, test_grey, best.plane.map,
                         best.spline_kept ? &best.spline.basis : nullptr,
                         best.spline_kept ? &best.spline.theta : nullptr, options);
  }
  if (best.spline_kept) {
    result.spline_ = true;
    result.basis_ = std::move(best.spline.basis);
    result.theta_ = std::move(best.spline.theta);
  } else if (polish_wanted(best.plane) && !smooth.figures.gate_opened) {
    // A homography result is polished on the intensities, where that
    // correlates better without moving it far or losing edge evidence.
    const bool early = early_task && std::equal(std::begin(early_plane.map.h), std::end(early_plane.map.h),
                                                std::begin(best.plane.map.h));
    if (early) early_task->wait();
    const Polish polish = early ? early_polish
                                : intensity_polish(best.plane.map, best.plane.verified, points, channels,
                                                   template_grey, test_grey, options);
    stats.polished = polish.accepted;
    if (polish.accepted) {
      result.plane_ = polish.map;
      final_count = polish.verified;
    }
  }
  if (smooth_grey) {
    smooth_search(smooth, points, channels,
                  best.spline_kept ? nullptr : &best.plane.map, best.plane.verified, options);
    SmoothPictures& found = smooth.figures;
    record_smooth_pictures(found, stats);
    if (found.polished) {
      stats.polished = true;
      result.plane_ = found.polished_plane;
      final_count = found.polished_verified;
    }
    if (found.chosen) {
      result.plane_ = found.plane;
      result.spline_ = found.spline_kept;
      result.basis_ = std::move(found.basis);
      result.theta_ = std::move(found.theta);
      final_count = found.verified;
    }
  }
  const double quality_factor = smooth.figures.quality_factor;
  // The smooth stage's scorer and copies are freed before the final
  // evidence, whose rasters are the largest of the stage.
  smooth = SmoothGate{};
  result.share_ = double(final_count) / double(points.size());

  // The evidence of the final map: every template edge pixel checked, for
  // the features' confidence, and the test edges checked back.
  const JacobianMap final = final_map(result.plane_, result.spline_ ? &result.basis_ : nullptr, &result.theta_);
  FinalEvidence evidence = final_evidence(final, in.template_rasters, sr, channels, options);
  result.backward_ = evidence.backward;
  result.forward_chance_ = evidence.forward_chance;
  result.backward_chance_ = evidence.backward_chance;
  result.verified_ = std::move(evidence.verified);
  result.verified_width_ = evidence.width;
  result.verified_height_ = evidence.height;
  result.doubtful_confidence_ = options.doubtful_confidence;
  // The refinement can drift into a collapse (the template squeezed onto a
  // strip or a line of the test edges) that the hypotheses would never have
  // admitted; such a map is no alignment, whatever its shares.
  result.quality_ = plausible_area_scale(final, points, options)
                        ? bounded_quality(result.share_, evidence.forward_chance, result.backward_,
                                          evidence.backward_chance, options)
                        : 0.0;
  result.quality_ *= quality_factor;
  result.doubtful_ = result.quality_ < options.doubtful_quality;
  return result;
}

}  // namespace korvane
