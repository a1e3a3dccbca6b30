// Intensity hypotheses for smooth, edge-poor pictures, the intensity
// decision between them and the edge result, and the sharpness of the final
// map's intensity peak, which the quality figure takes into account.
#include "refine/smooth_pictures.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/parallel.h"
#include "refine/refine_internal.h"
#include "refine/warped_correlation.h"

namespace korvane::refine_internal {
namespace {

using Mat3 = cv::Matx33d;

constexpr double kPi = 3.14159265358979323846;

cv::Mat float_picture(const GreyView& v) {
  cv::Mat out;
  cv::Mat(v.height, v.width, CV_8U, const_cast<uint8_t*>(v.pixels)).convertTo(out, CV_32F);
  return out;
}

PlaneMap from_mat3(const Mat3& h) {
  PlaneMap m;
  for (int i = 0; i < 9; ++i) m.h[i] = h.val[i] / h.val[8];
  m.h[8] = 1.0;
  return m;
}

Mat3 to_mat3(const PlaneMap& m) {
  return Mat3(m.h[0], m.h[1], m.h[2], m.h[3], m.h[4], m.h[5], m.h[6], m.h[7], m.h[8]);
}

// A level-0 map at level L, and back: S_L H S_L^-1 with S_L = diag(2^-L, 2^-L, 1).
Mat3 at_level(const Mat3& h0, int level) {
  const double s = std::ldexp(1.0, -level);
  return Mat3(s, 0, 0, 0, s, 0, 0, 0, 1) * h0 * Mat3(1 / s, 0, 0, 0, 1 / s, 0, 0, 0, 1);
}
Mat3 from_level(const Mat3& hl, int level) {
  const double s = std::ldexp(1.0, -level);
  return Mat3(1 / s, 0, 0, 0, 1 / s, 0, 0, 0, 1) * hl * Mat3(s, 0, 0, 0, s, 0, 0, 0, 1);
}

bool finite_mat(const Mat3& h) {
  for (double v : h.val)
    if (!std::isfinite(v)) return false;
  return true;
}

// The zero-mean normalised correlation of a with b resampled by H (bilinear)
// over the pixels of a that H carries inside b (sums in double, raster
// order); -1 when they cover less than half of a, 0 without variation.
double level_correlation(const cv::Mat& a, const cv::Mat& b, const Mat3& h) {
  double covered = 0;
  const double c = warped_correlation(a, b, cv::Mat(h), covered);
  return covered < 2 || 2 * covered < double(a.total()) ? -1 : c;
}

// One enhanced-correlation refinement of h (template level a -> test level
// b), affine or homography; false, h unchanged, when it does not converge or
// a homography's linear part changes area implausibly (its determinant
// times area_factor, the full-size map's change of area, outside the range
// the hypotheses admit).
bool ecc_refine(const cv::Mat& a, const cv::Mat& b, Mat3& h, int motion, int iterations, double epsilon,
                double area_factor, const RobustMapOptions& options) {
  const Mat3 n = h * (1.0 / h(2, 2));
  cv::Mat w = motion == cv::MOTION_AFFINE ? cv::Mat(2, 3, CV_32F) : cv::Mat(3, 3, CV_32F);
  for (int r = 0; r < w.rows; ++r)
    for (int c = 0; c < 3; ++c) w.at<float>(r, c) = float(n(r, c));
  // The refinement filters its pictures in place: it gets copies.
  try {
    cv::findTransformECC(a.clone(), b.clone(), w, motion,
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations, epsilon),
                         cv::noArray(), options.polish_filter);
  } catch (const cv::Exception&) {
    return false;
  }
  Mat3 out(1, 0, 0, 0, 1, 0, 0, 0, 1);
  for (int r = 0; r < w.rows; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = w.at<float>(r, c);
  if (!finite_mat(out) || !(std::abs(out(2, 2)) > 1e-12)) return false;
  out = out * (1.0 / out(2, 2));
  if (motion == cv::MOTION_HOMOGRAPHY) {
    const double det = (out(0, 0) * out(1, 1) - out(0, 1) * out(1, 0)) * area_factor;
    if (!(det > options.min_area_scale && det < options.max_area_scale)) return false;
  }
  h = out;
  return true;
}

// The gradient magnitude of a picture after a Gaussian blur of sigma 1.5.
cv::Mat gradient_magnitude(const cv::Mat& level) {
  cv::Mat blurred, gx, gy, out;
  cv::GaussianBlur(level, blurred, cv::Size(0, 0), 1.5);
  cv::Sobel(blurred, gx, CV_32F, 1, 0, 3);
  cv::Sobel(blurred, gy, CV_32F, 0, 1, 3);
  cv::magnitude(gx, gy, out);
  return out;
}

// A similarity of the coarse search and its score at the search level.
struct Coarse {
  Mat3 s;
  double score = -1;
  double theta = 0;
  double scale = 1;
};

// How the pictures' frames relate: the full-size identity in the copies'
// pixels, and the factors r that carry the linear part L of a full-size map
// into them (L_ij r_ij, row-major), both exact for pictures at full size.
struct CopyFrames {
  Mat3 identity = Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1);
  double r[4] = {1, 1, 1, 1};
};

// The coarse search's similarity g of pyramid levels a -> b (g =
// options.smooth_angles x 3 grid positions, then the identity), its shift
// found by phase correlation, scored by correlation at the level. The
// grid's angles and scales are those of the full-size map, carried into the
// copies' frames.
Coarse coarse_similarity(const cv::Mat& a, const cv::Mat& b, const cv::Mat& bz, const cv::Mat& window, int g,
                         int level, const CopyFrames& frames, const RobustMapOptions& options) {
  Coarse c;
  const int grid = options.smooth_angles * 3;
  if (g == grid) {
    c.s = at_level(frames.identity, level);
  } else {
    const double scales[3] = {0.85, 1.0, 1.18};
    c.theta = -180.0 + 360.0 / options.smooth_angles * double(g / 3);
    c.scale = scales[g % 3];
    const double cax = (a.cols - 1) * 0.5, cay = (a.rows - 1) * 0.5, cbx = (b.cols - 1) * 0.5,
                 cby = (b.rows - 1) * 0.5;
    const double t = c.theta * kPi / 180.0;
    const double co = c.scale * std::cos(t), si = c.scale * std::sin(t);
    const double l00 = co * frames.r[0], l01 = si * frames.r[1], l10 = -si * frames.r[2], l11 = co * frames.r[3];
    c.s = Mat3(l00, l01, cbx - l00 * cax - l01 * cay, l10, l11, cby - l10 * cax - l11 * cay, 0, 0, 1);
    cv::Mat w, m;
    cv::warpPerspective(a, w, cv::Mat(c.s), b.size(), cv::INTER_LINEAR);
    cv::warpPerspective(cv::Mat::ones(a.size(), CV_8U), m, cv::Mat(c.s), b.size(), cv::INTER_NEAREST);
    const double mu = cv::mean(w, m)[0];
    w.setTo(mu, m == 0);
    cv::Mat wz = w - mu;
    // The correlation windows its pictures in place: the shared test level
    // goes in as a copy.
    const cv::Point2d shift = cv::phaseCorrelate(wz, bz.clone(), window);
    c.s = Mat3(1, 0, shift.x, 0, 1, shift.y, 0, 0, 1) * c.s;
  }
  c.score = level_correlation(a, b, c.s);
  return c;
}

// The best `keep` similarities of a search, walking the order of score
// (descending), angle and scale (ascending), each kept only where some
// corner of the search level's template lands more than 4 px from its image
// under every one kept before. In level-0 pixels.
std::vector<Mat3> distinct_candidates(const std::vector<Coarse>& grid, const cv::Mat& a, int keep, int level) {
  std::vector<int> order(grid.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    if (grid[x].score != grid[y].score) return grid[x].score > grid[y].score;
    if (grid[x].theta != grid[y].theta) return grid[x].theta < grid[y].theta;
    return grid[x].scale < grid[y].scale;
  });
  const double corners[4][2] = {{0, 0}, {double(a.cols - 1), 0}, {0, double(a.rows - 1)},
                                {double(a.cols - 1), double(a.rows - 1)}};
  std::vector<Mat3> kept;
  for (int g : order) {
    if (int(kept.size()) == keep) break;
    const PlaneMap cand = from_mat3(grid[g].s);
    bool distinct = true;
    for (const Mat3& k : kept) {
      const PlaneMap km = from_mat3(at_level(k, level));
      bool differs = false;
      for (const auto& c : corners) {
        double x1, y1, x2, y2;
        cand.apply(c[0], c[1], x1, y1);
        km.apply(c[0], c[1], x2, y2);
        differs = differs || std::hypot(x1 - x2, y1 - y2) > 4.0;
      }
      distinct = distinct && differs;
    }
    if (distinct) kept.push_back(from_level(grid[g].s, level));
  }
  return kept;
}

// A candidate refined coarse: affine enhanced correlation at levels 3 to 1,
// each started from the one before, then a homography at level 1.
Mat3 coarse_refinement(const std::vector<cv::Mat>& ta, const std::vector<cv::Mat>& tb, Mat3 h0, double area_factor,
                       const RobustMapOptions& options) {
  const int top = int(ta.size()) - 1;
  for (int level = top; level >= 1; --level) {
    Mat3 h = at_level(h0, level);
    if (ecc_refine(ta[level], tb[level], h, cv::MOTION_AFFINE, options.smooth_coarse_iterations,
                   options.smooth_coarse_epsilon, area_factor, options))
      h0 = from_level(h, level);
  }
  Mat3 h = at_level(h0, 1);
  if (ecc_refine(ta[1], tb[1], h, cv::MOTION_HOMOGRAPHY, options.smooth_coarse_iterations,
                 options.smooth_coarse_epsilon, area_factor, options))
    h0 = from_level(h, 1);
  return h0;
}

// The four-level pyramid of a picture, and of its gradient magnitudes.
struct Pyramids {
  std::vector<cv::Mat> grey, gradient;
};

IntensityHypothesis intensity_hypothesis_of(const ScaledGrey& templ, const ScaledGrey& test,
                                            const IntensityScorer& scorer, const PlaneMap* start,
                                            const RobustMapOptions& options) {
  // The start is refined apart from the candidates (a homography at levels
  // 1 and 0), as a polish of it.
  constexpr int kLevels = 4, kSearchLevel = 2;
  // The work is done in the pictures' own pixels (reduced copies when the
  // pictures are large); the full-size maps are carried in and out.
  CopyFrames frames;
  frames.identity = to_mat3(plane_in_copies(PlaneMap{}, templ, test));
  frames.r[0] = test.sx / templ.sx;
  frames.r[1] = test.sx / templ.sy;
  frames.r[2] = test.sy / templ.sx;
  frames.r[3] = test.sy / templ.sy;
  const double area_factor = (templ.sx * templ.sy) / (test.sx * test.sy);
  // Both pictures' pyramids, then the gradient magnitude of every level.
  Pyramids pyr[2];
  parallel_for(0, 2, 1, [&](int64_t b, int64_t e) {
    for (int64_t s = b; s < e; ++s)
      cv::buildPyramid(float_picture(s == 0 ? templ.view : test.view), pyr[s].grey, kLevels - 1);
  });
  for (Pyramids& p : pyr) p.gradient.resize(kLevels);
  parallel_for(0, 2 * kLevels, 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) pyr[k / kLevels].gradient[k % kLevels] = gradient_magnitude(pyr[k / kLevels].grey[k % kLevels]);
  });
  // Source 0 is the pictures, source 1 their gradient magnitudes.
  const std::vector<cv::Mat>* sa[2] = {&pyr[0].grey, &pyr[0].gradient};
  const std::vector<cv::Mat>* sb[2] = {&pyr[1].grey, &pyr[1].gradient};
  const int keep[2] = {options.smooth_grey_candidates, options.smooth_gradient_candidates};

  // The coarse search of both sources side by side.
  const int grid = options.smooth_angles * 3 + 1;
  cv::Mat window, bz[2];
  cv::createHanningWindow(window, (*sb[0])[kSearchLevel].size(), CV_32F);
  for (int s = 0; s < 2; ++s) bz[s] = (*sb[s])[kSearchLevel] - cv::mean((*sb[s])[kSearchLevel])[0];
  std::vector<Coarse> coarse(size_t(2 * grid));
  parallel_for(0, 2 * int64_t(grid), 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      const int s = int(k / grid), g = int(k % grid);
      coarse[size_t(k)] = coarse_similarity((*sa[s])[kSearchLevel], (*sb[s])[kSearchLevel], bz[s], window, g,
                                            kSearchLevel, frames, options);
    }
  });
  // The distinct candidates of both sources, refined coarse side by side.
  struct Candidate {
    int source;
    Mat3 h;
    double rank = -2;
  };
  std::vector<Candidate> candidates;
  for (int s = 0; s < 2; ++s) {
    const std::vector<Coarse> mine(coarse.begin() + s * grid, coarse.begin() + (s + 1) * grid);
    for (const Mat3& h : distinct_candidates(mine, (*sa[s])[kSearchLevel], keep[s], kSearchLevel))
      candidates.push_back({s, h});
  }
  // The start, beside them: a homography at level 1.
  Mat3 polished = start ? to_mat3(plane_in_copies(*start, templ, test)) : Mat3();
  const int64_t jobs = int64_t(candidates.size()) + (start ? 1 : 0);
  parallel_for(0, jobs, 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      if (k == int64_t(candidates.size())) {
        Mat3 h = at_level(polished, 1);
        if (ecc_refine((*sa[0])[1], (*sb[0])[1], h, cv::MOTION_HOMOGRAPHY, options.smooth_coarse_iterations,
                       options.smooth_coarse_epsilon, area_factor, options))
          polished = from_level(h, 1);
        continue;
      }
      Candidate& c = candidates[size_t(k)];
      c.h = coarse_refinement(*sa[c.source], *sb[c.source], c.h, area_factor, options);
      c.rank = level_correlation((*sa[c.source])[1], (*sb[c.source])[1], at_level(c.h, 1));
    }
  });
  // The best of each source at level 1 (the earlier on a tie), refined at
  // level 0, both side by side (and the start).
  Mat3 best[2] = {Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1), Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1)};
  for (int s = 0; s < 2; ++s) {
    const Candidate* top = nullptr;
    for (const Candidate& c : candidates)
      if (c.source == s && (!top || c.rank > top->rank)) top = &c;
    if (top) best[s] = top->h;
  }
  double score[2] = {-1, -1};
  parallel_for(0, start ? 3 : 2, 1, [&](int64_t b, int64_t e) {
    for (int64_t s = b; s < e; ++s) {
      if (s == 2) {
        Mat3 h = polished;
        if (ecc_refine((*sa[0])[0], (*sb[0])[0], h, cv::MOTION_HOMOGRAPHY, options.smooth_fine_iterations,
                       options.smooth_fine_epsilon, area_factor, options))
          polished = h;
        continue;
      }
      Mat3 h = best[s];
      if (options.smooth_fine_iterations > 0 &&
          ecc_refine((*sa[s])[0], (*sb[s])[0], h, cv::MOTION_HOMOGRAPHY, options.smooth_fine_iterations,
                     options.smooth_fine_epsilon, area_factor, options))
        best[s] = h;
      score[s] = scorer.score(plane_in_full(from_mat3(best[s]), templ, test));
    }
  });
  IntensityHypothesis out;
  out.found = true;
  out.from_gradient = score[1] > score[0];
  out.map = plane_in_full(from_mat3(best[out.from_gradient ? 1 : 0]), templ, test);
  out.score = std::max(score[0], score[1]);
  if (start) out.start_refined = plane_in_full(from_mat3(polished), templ, test);
  return out;
}

// The quality figure's factor for a map of score c and the given
// sharpness; 1 where the score cannot be measured (the map carries less
// than half of the template onto the test picture), the intensities then
// saying nothing either way.
double sharpness_factor(double c, double sharpness, const RobustMapOptions& options) {
  return c > -1 ? std::min(1.0, sharpness / options.smooth_sharpness_full) : 1.0;
}

}  // namespace

IntensityScorer::IntensityScorer(const ScaledGrey& templ_copy, const ScaledGrey& test_copy) {
  if (templ_copy.empty() || test_copy.empty()) return;
  const OpenCvWork opencv;
  const GreyView& templ = templ_copy.view;
  const GreyView& test = test_copy.view;
  ta_.sx = templ_copy.sx;
  ta_.sy = templ_copy.sy;
  tb_.sx = test_copy.sx;
  tb_.sy = test_copy.sy;
  scaled_ = !(ta_.sx == 1 && ta_.sy == 1 && tb_.sx == 1 && tb_.sy == 1);
  aw_ = templ.width;
  ah_ = templ.height;
  bw_ = test.width;
  bh_ = test.height;
  gw_ = (aw_ + 1) / 2;
  gh_ = (ah_ + 1) / 2;
  a_.resize(size_t(aw_) * ah_);
  b_.resize(size_t(bw_) * bh_);
  parallel_for(0, 2, 1, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      if (k == 0) {
        cv::Mat a(ah_, aw_, CV_32F, a_.data());
        cv::GaussianBlur(float_picture(templ), a, cv::Size(5, 5), 0);
      } else {
        cv::Mat b(bh_, bw_, CV_32F, b_.data());
        cv::GaussianBlur(float_picture(test), b, cv::Size(5, 5), 0);
      }
    }
  });
  // The template's levels at the grid points.
  ag_.resize(size_t(gw_) * gh_);
  for (int32_t j = 0; j < gh_; ++j)
    for (int32_t i = 0; i < gw_; ++i) ag_[size_t(j) * gw_ + i] = a_[size_t(2 * j) * aw_ + size_t(2 * i)];
}

template <class Position>
double IntensityScorer::correlation(const Position& position) const {
  if (a_.empty() || b_.empty()) return -1;
  const int64_t grid = int64_t(gw_) * gh_;
  // One pass over the grid points carried inside the test picture, the test
  // level sampled bilinearly: the sums of both levels (about mid-grey), of
  // their squares and of their products, in double, per block of rows and
  // then in block order.
  struct Sums {
    double n = 0, a = 0, b = 0, aa = 0, bb = 0, ab = 0;
  };
  constexpr int64_t kRows = 8;
  std::vector<Sums> part(static_cast<size_t>(block_count(gh_, kRows)));
  for_each_block(gh_, kRows, [&](int64_t block, int64_t r0, int64_t r1) {
    Sums sum;
    for (int64_t r = r0; r < r1; ++r)
    for (int32_t c = 0; c < gw_; ++c) {
      const int64_t g = r * gw_ + c;
      double x, y;
      position(g, 2.0 * c, 2.0 * double(r), x, y);
      if (!(x >= 0 && y >= 0 && x <= bw_ - 1 && y <= bh_ - 1)) continue;
      const int x0 = std::min(int(x), std::max(bw_ - 2, 0)), y0 = std::min(int(y), std::max(bh_ - 2, 0));
      const int x1 = std::min(x0 + 1, bw_ - 1), y1 = std::min(y0 + 1, bh_ - 1);
      const double fx = x - x0, fy = y - y0;
      const float* q0 = &b_[size_t(y0) * bw_];
      const float* q1 = &b_[size_t(y1) * bw_];
      const double v = (1 - fy) * ((1 - fx) * q0[x0] + fx * q0[x1]) + fy * ((1 - fx) * q1[x0] + fx * q1[x1]) - 128;
      const double u = ag_[size_t(g)] - 128;
      sum.n += 1;
      sum.a += u;
      sum.b += v;
      sum.aa += u * u;
      sum.bb += v * v;
      sum.ab += u * v;
    }
    part[size_t(block)] = sum;
  });
  Sums t;
  for (const Sums& p : part) {
    t.n += p.n;
    t.a += p.a;
    t.b += p.b;
    t.aa += p.aa;
    t.bb += p.bb;
    t.ab += p.ab;
  }
  if (t.n < 100 || 2 * t.n < double(grid)) return -1;
  const double ab = t.ab - t.a * t.b / t.n, aa = t.aa - t.a * t.a / t.n, bb = t.bb - t.b * t.b / t.n;
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

CarriedGrid IntensityScorer::carry(const PlaneMap& full_plane, const SplineBasis* basis,
                                   const std::vector<double>* theta) const {
  // The plane map in the pictures' pixels (itself at full size).
  const PlaneMap plane = plane_in_copies(full_plane, ta_, tb_);
  CarriedGrid out;
  const int64_t grid = int64_t(gw_) * gh_;
  out.x.resize(size_t(grid));
  out.y.resize(size_t(grid));
  out.j.resize(size_t(4 * grid));
  parallel_for(0, gh_, 8, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      for (int32_t c = 0; c < gw_; ++c) {
        const size_t g = size_t(r) * gw_ + c;
        const double x = 2.0 * c, y = 2.0 * double(r);
        plane.apply(x, y, out.x[g], out.y[g]);
        plane.jacobian(x, y, &out.j[4 * g]);
      }
    }
  });
  if (!basis || !theta || gw_ < 2 || gh_ < 2) return out;
  // The spline's part (its displacement and the change of the Jacobian),
  // smooth over the spline's cells, exactly at every kLattice-th grid
  // point of every kLattice-th row (and the last ones), bilinearly between.
  constexpr int kLattice = 8;
  const JacobianMap f = final_map(full_plane, basis, theta);
  const auto node = [](int k, int n) { return std::min(k * kLattice, n - 1); };
  const int lw = (gw_ - 2) / kLattice + 2, lh = (gh_ - 2) / kLattice + 2;
  std::vector<double> part(size_t(lw) * lh * 6);
  parallel_for(0, int64_t(lw) * lh, 16, [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      const double x = 2.0 * node(int(n % lw), gw_), y = 2.0 * node(int(n / lw), gh_);
      double X, Y, J[4], px, py, pj[4];
      if (scaled_) {
        // The full-size map at the node's full-size position, carried into
        // the test copy's pixels, its Jacobian likewise.
        double fx, fy, FX, FY, FJ[4];
        ta_.to_full(x, y, fx, fy);
        f(fx, fy, FX, FY, FJ);
        tb_.to_copy(FX, FY, X, Y);
        J[0] = tb_.sx * FJ[0] / ta_.sx;
        J[1] = tb_.sx * FJ[1] / ta_.sy;
        J[2] = tb_.sy * FJ[2] / ta_.sx;
        J[3] = tb_.sy * FJ[3] / ta_.sy;
      } else {
        f(x, y, X, Y, J);
      }
      plane.apply(x, y, px, py);
      plane.jacobian(x, y, pj);
      double* d = &part[size_t(6 * n)];
      d[0] = X - px;
      d[1] = Y - py;
      for (int k = 0; k < 4; ++k) d[2 + k] = J[k] - pj[k];
    }
  });
  parallel_for(0, gh_, 8, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int kr = std::min(int(r) / kLattice, lh - 2);
      const int r0 = node(kr, gh_), r1 = node(kr + 1, gh_);
      const double ty = double(r - r0) / double(r1 - r0);
      for (int c = 0; c < gw_; ++c) {
        const int kc = std::min(c / kLattice, lw - 2);
        const int c0 = node(kc, gw_), c1 = node(kc + 1, gw_);
        const double tx = double(c - c0) / double(c1 - c0);
        const double* d00 = &part[size_t(6 * (int64_t(kr) * lw + kc))];
        const double* d01 = d00 + 6;
        const double* d10 = &part[size_t(6 * (int64_t(kr + 1) * lw + kc))];
        const double* d11 = d10 + 6;
        double v[6];
        for (int k = 0; k < 6; ++k)
          v[k] = (1 - ty) * ((1 - tx) * d00[k] + tx * d01[k]) + ty * ((1 - tx) * d10[k] + tx * d11[k]);
        const size_t g = size_t(r) * gw_ + c;
        out.x[g] += v[0];
        out.y[g] += v[1];
        for (int k = 0; k < 4; ++k) out.j[4 * g + k] += v[2 + k];
      }
    }
  });
  return out;
}

double IntensityScorer::score(const CarriedGrid& carried) const {
  return correlation([&](int64_t g, double, double, double& x, double& y) {
    x = carried.x[size_t(g)];
    y = carried.y[size_t(g)];
  });
}

double IntensityScorer::score(const PlaneMap& full_plane) const {
  const PlaneMap plane = plane_in_copies(full_plane, ta_, tb_);
  return correlation([&](int64_t, double px, double py, double& x, double& y) { plane.apply(px, py, x, y); });
}

double IntensityScorer::sharpness(const CarriedGrid& carried, double c) const {
  if (a_.empty() || b_.empty()) return 0;
  const double cx = (aw_ - 1) * 0.5, cy = (ah_ - 1) * 0.5;
  // The perturbations of the template frame: p -> s R (p - c) + c + t.
  struct Perturbation {
    double angle, scale, tx, ty;
  };
  // The shifts are 2 full-size pixels (fewer of a reduced copy's): the map
  // is to be pinned to within as many of the user's pixels whatever the
  // size of the pictures scored. The turns and scalings have no unit.
  const double sx = 2 * ta_.sx, sy = 2 * ta_.sy;
  const Perturbation d[8] = {{0, 1, sx, 0},  {0, 1, -sx, 0},  {0, 1, 0, sy},    {0, 1, 0, -sy},
                             {1.5, 1, 0, 0}, {-1.5, 1, 0, 0}, {0, 1.02, 0, 0}, {0, 0.98, 0, 0}};
  const double floor = std::max(1.0 - c, 1e-7);
  // The eight scores side by side.
  double ck[8];
  parallel_for(0, 8, 1, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      const double t = d[k].angle * kPi / 180.0;
      const double co = d[k].scale * std::cos(t), si = d[k].scale * std::sin(t);
      const double tx = d[k].tx, ty = d[k].ty;
      // f(d(p)) to first order in the move: f(p) + J(p) (d(p) - p).
      ck[k] = correlation([&](int64_t g, double px, double py, double& x, double& y) {
        const double ex = px - cx, ey = py - cy;
        const double mx = cx + co * ex - si * ey + tx - px, my = cy + si * ex + co * ey + ty - py;
        const double* J = &carried.j[size_t(4 * g)];
        x = carried.x[size_t(g)] + J[0] * mx + J[1] * my;
        y = carried.y[size_t(g)] + J[2] * mx + J[3] * my;
      });
    }
  });
  double least = 0;
  for (int k = 0; k < 8; ++k) least = k == 0 ? (1.0 - ck[k]) / floor : std::min(least, (1.0 - ck[k]) / floor);
  return least;
}

IntensityHypothesis intensity_hypothesis(const ScaledGrey& templ, const ScaledGrey& test, const IntensityScorer& scorer,
                                         const RobustMapOptions& options, const PlaneMap* start) {
  if (templ.empty() || test.empty()) return {};
  const OpenCvWork opencv;
  try {
    return intensity_hypothesis_of(templ, test, scorer, start, options);
  } catch (const cv::Exception&) {
    return {};  // an unusable picture: no intensity hypothesis
  }
}

double edge_density(const EdgeRasters& rasters) {
  const int64_t pixels = int64_t(std::max(rasters.width, 0)) * std::max(rasters.height, 0);
  if (pixels == 0 || !rasters.edges) return 0;
  int64_t edges = 0;
  for (int64_t i = 0; i < pixels; ++i) edges += rasters.edges[i] ? 1 : 0;
  return double(edges) / double(pixels);
}

SmoothGate smooth_gate(const EdgeRasters& template_rasters, const ScaledGrey& templ, const ScaledGrey& test,
                       const PlaneMap& plane, const SplineBasis* basis, const std::vector<double>* theta,
                       const RobustMapOptions& options) {
  SmoothGate gate;
  SmoothPictures& out = gate.figures;
  out.density = edge_density(template_rasters);
  if (templ.empty() || test.empty()) return gate;
  matched_copies(templ, test, gate.copies);
  // How sharply the intensities pin the edge result: a map on a sharp peak
  // is left as it is, and keeps its quality.
  const IntensityScorer& scorer = gate.scorer.emplace(gate.copies[0].grey, gate.copies[1].grey);
  const CarriedGrid edge_grid = scorer.carry(plane, basis, theta);
  out.edge_score = scorer.score(edge_grid);
  out.edge_sharpness = scorer.sharpness(edge_grid, out.edge_score);
  out.final_score = out.edge_score;
  out.final_sharpness = out.edge_sharpness;
  out.quality_factor = sharpness_factor(out.final_score, out.final_sharpness, options);
  out.gate_opened = out.edge_sharpness < options.smooth_gate_sharpness;
  return gate;
}

void smooth_search(SmoothGate& gate, const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                   const PlaneMap* start, int64_t start_verified, const RobustMapOptions& options) {
  SmoothPictures& out = gate.figures;
  if (!out.gate_opened || !gate.scorer) return;
  const IntensityScorer& scorer = *gate.scorer;
  const ScaledGrey& templ = gate.copies[0].grey;
  const ScaledGrey& test = gate.copies[1].grey;
  const IntensityHypothesis hyp = intensity_hypothesis(templ, test, scorer, options, start);
  // The start refined on the intensities stands in for the polish, under
  // the polish's guards; the edge result's score is then the polished one.
  if (start && hyp.found) {
    const double c1 = scorer.score(hyp.start_refined);
    double max_shift = 0;
    for (const EdgeSample& p : points) {
      double x0, y0, x1, y1;
      start->apply(p.x, p.y, x0, y0);
      hyp.start_refined.apply(p.x, p.y, x1, y1);
      const double d = std::hypot(x1 - x0, y1 - y0);
      max_shift = std::isfinite(d) ? std::max(max_shift, d) : 1e300;
    }
    const int64_t verified = verified_count(hyp.start_refined, points, channels, options);
    if (polish_accepted(out.edge_score, c1, max_shift, start_verified, verified, int64_t(points.size()), options)) {
      out.polished = true;
      out.polished_plane = hyp.start_refined;
      out.polished_verified = verified;
      out.edge_score = c1;
      out.final_score = c1;
      out.final_sharpness = scorer.sharpness(scorer.carry(hyp.start_refined), c1);
      out.quality_factor = sharpness_factor(out.final_score, out.final_sharpness, options);
    }
  }
  out.found_score = hyp.score;
  out.from_gradient = hyp.from_gradient;
  if (!hyp.found || !(hyp.score > out.edge_score + options.smooth_margin)) return;
  out.chosen = true;
  out.plane = hyp.map;
  out.verified = verified_count(hyp.map, points, channels, options);
  // A spline on top of the intensity result, from either cell source, side
  // by side; the better correlating one is kept when it beats the
  // homography.
  SplineFit fits[2];
  parallel_for(0, 2, 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      fits[k] = k == 0 ? fit_spline(hyp.map, points, channels, options)
                       : fit_intensity_spline(hyp.map, points, channels, templ, test, options);
    }
  });
  double best = hyp.score;
  const SplineFit* kept = nullptr;
  for (const SplineFit& fit : fits) {
    if (!fit.fitted) continue;
    const double c = scorer.score(scorer.carry(hyp.map, &fit.basis, &fit.theta));
    if (c > best) {
      best = c;
      kept = &fit;
    }
  }
  out.final_score = best;
  if (kept) {
    out.spline_kept = true;
    out.basis = kept->basis;
    out.theta = kept->theta;
    out.verified = kept->verified;
  }
  const CarriedGrid final_grid = scorer.carry(hyp.map, kept ? &out.basis : nullptr, kept ? &out.theta : nullptr);
  out.final_sharpness = scorer.sharpness(final_grid, out.final_score);
  out.quality_factor = sharpness_factor(out.final_score, out.final_sharpness, options);
}

SmoothPictures smooth_pictures(const EdgeRasters& template_rasters, const ScaledGrey& templ, const ScaledGrey& test,
                               const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                               const PlaneMap& plane, const SplineBasis* basis, const std::vector<double>* theta,
                               const RobustMapOptions& options) {
  SmoothGate gate = smooth_gate(template_rasters, templ, test, plane, basis, theta, options);
  smooth_search(gate, points, channels, nullptr, 0, options);
  return std::move(gate.figures);
}

void record_smooth_pictures(const SmoothPictures& smooth, RobustStats& stats) {
  stats.edge_density = smooth.density;
  stats.intensity_score_edge = smooth.edge_score;
  stats.intensity_sharpness_edge = smooth.edge_sharpness;
  stats.intensity_sharpness = smooth.final_sharpness;
  stats.smooth_gate_opened = smooth.gate_opened;
  stats.intensity_score_found = smooth.found_score;
  stats.intensity_from_gradient = smooth.from_gradient;
  stats.intensity_chosen = smooth.chosen;
  stats.intensity_spline_kept = smooth.spline_kept;
}

}  // namespace korvane::refine_internal
