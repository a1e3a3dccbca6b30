// The stages of the robust mapping that read the grey pictures themselves:
// cell offsets of the spline from intensity patches, where the capped edge
// distance of fine textures has many false minima, and the polish of a
// homography result by intensity correlation.
#include <algorithm>
#include <cmath>
#include <functional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/parallel.h"
#include "refine/refine_internal.h"

namespace korvane::refine_internal {
namespace {

cv::Mat float_picture(const GreyView& v) {
  cv::Mat out;
  cv::Mat(v.height, v.width, CV_8U, const_cast<uint8_t*>(v.pixels)).convertTo(out, CV_32F);
  return out;
}

cv::Mat homography_matrix(const PlaneMap& plane) {
  cv::Mat m(3, 3, CV_64F);
  for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = plane.h[i];
  return m;
}

// The parabola's vertex through (-1, l), (0, c), (1, r), as an offset from 0.
double parabola_vertex(double l, double c, double r) {
  const double d = l - 2 * c + r;
  return d < 0 ? 0.5 * (l - r) / d : 0.0;
}

// The zero-mean normalised correlation of a with b resampled by H (bilinear)
// over the template pixels H carries inside b; sums in double, raster order.
// 0 without variation; -1 when the overlap covers less than min_overlap of
// a, or fewer than two pixels.
double resampled_correlation(const cv::Mat& a, const cv::Mat& b, const PlaneMap& plane, double min_overlap = 0) {
  const cv::Mat h = homography_matrix(plane);
  cv::Mat w, valid;
  cv::warpPerspective(b, w, h, a.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
  cv::warpPerspective(cv::Mat::ones(b.size(), CV_8U), valid, h, a.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                      cv::BORDER_CONSTANT, 0);
  double n = 0, sa = 0, sb = 0;
  for (int y = 0; y < a.rows; ++y) {
    const float* pa = a.ptr<float>(y);
    const float* pw = w.ptr<float>(y);
    const uint8_t* pv = valid.ptr<uint8_t>(y);
    for (int x = 0; x < a.cols; ++x) {
      if (!pv[x]) continue;
      n += 1;
      sa += pa[x];
      sb += pw[x];
    }
  }
  if (n < 2 || n < min_overlap * double(a.total())) return -1;
  const double ma = sa / n, mb = sb / n;
  double ab = 0, aa = 0, bb = 0;
  for (int y = 0; y < a.rows; ++y) {
    const float* pa = a.ptr<float>(y);
    const float* pw = w.ptr<float>(y);
    const uint8_t* pv = valid.ptr<uint8_t>(y);
    for (int x = 0; x < a.cols; ++x) {
      if (!pv[x]) continue;
      const double da = pa[x] - ma, db = pw[x] - mb;
      ab += da * db;
      aa += da * da;
      bb += db * db;
    }
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace

bool polish_accepted(double c0, double c1, double max_shift, int64_t verified_before, int64_t verified_after,
                     int64_t total, const RobustMapOptions& options) {
  return c1 > c0 && max_shift < options.polish_max_shift &&
         double(verified_after) >= double(verified_before) - options.polish_share_loss * double(total);
}

Polish intensity_polish(const PlaneMap& plane, int64_t verified, const std::vector<EdgeSample>& points,
                        const DirectionChannels& channels, const GreyView& templ, const GreyView& test,
                        const RobustMapOptions& options) {
  Polish out;
  out.map = plane;
  out.verified = verified;
  if (templ.empty() || test.empty()) return out;
  if (cv::getNumThreads() != thread_count()) cv::setNumThreads(thread_count());
  const cv::Mat a = float_picture(templ), b = float_picture(test);
  const cv::Size filter(options.polish_filter, options.polish_filter);
  cv::Mat af, bf;
  cv::GaussianBlur(a, af, filter, 0);
  cv::GaussianBlur(b, bf, filter, 0);
  out.c0 = resampled_correlation(af, bf, plane);
  out.c1 = out.c0;
  cv::Mat warp(3, 3, CV_32F);
  for (int i = 0; i < 9; ++i) warp.at<float>(i / 3, i % 3) = float(plane.h[i]);
  try {
    // The refinement filters a and b in place; neither is used after it.
    cv::findTransformECC(a, b, warp, cv::MOTION_HOMOGRAPHY,
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, options.polish_iterations,
                                          options.polish_epsilon),
                         cv::noArray(), options.polish_filter);
  } catch (const cv::Exception&) {
    return out;  // no convergence: the homography stands
  }
  PlaneMap polished;
  const double h33 = warp.at<float>(2, 2);
  if (!(std::abs(h33) > 1e-12)) return out;
  for (int i = 0; i < 9; ++i) polished.h[i] = double(warp.at<float>(i / 3, i % 3)) / h33;
  polished.h[8] = 1.0;
  for (double v : polished.h)
    if (!std::isfinite(v)) return out;
  out.c1 = resampled_correlation(af, bf, polished);
  double max_shift = 0;
  for (const EdgeSample& p : points) {
    double x0, y0, x1, y1;
    plane.apply(p.x, p.y, x0, y0);
    polished.apply(p.x, p.y, x1, y1);
    const double d = std::hypot(x1 - x0, y1 - y0);
    max_shift = std::isfinite(d) ? std::max(max_shift, d) : 1e300;
  }
  const int64_t polished_verified = verified_count(polished, points, channels, options);
  if (polish_accepted(out.c0, out.c1, max_shift, verified, polished_verified, int64_t(points.size()), options)) {
    out.map = polished;
    out.verified = polished_verified;
    out.accepted = true;
  }
  return out;
}

std::vector<SplineCell> intensity_cells(const PlaneMap& plane, const std::vector<EdgeSample>& points, double s0,
                                        const GreyView& templ, const GreyView& test,
                                        const RobustMapOptions& options) {
  if (points.empty() || templ.empty() || test.empty()) return {};
  const CellGroups groups = cell_groups(points, s0, options);
  // The test picture in the template frame, w(p) = test(H(p)), 0 outside,
  // and where it has a value.
  const cv::Mat a = float_picture(templ);
  const cv::Mat h = homography_matrix(plane);
  cv::Mat w, valid;
  cv::warpPerspective(float_picture(test), w, h, a.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                      cv::BORDER_CONSTANT, 0);
  cv::warpPerspective(cv::Mat::ones(test.height, test.width, CV_8U), valid, h, a.size(),
                      cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
  const int half = options.intensity_patch_half;
  const int reach = int(std::floor(options.cell_reach * s0 + 0.5));
  const double gap2 = options.cell_contrast_gap * options.cell_contrast_gap;
  const cv::Rect picture(0, 0, templ.width, templ.height);

  std::vector<SplineCell> found(groups.cells.size());
  std::vector<uint8_t> keep(groups.cells.size(), 0);
  parallel_for(0, int64_t(groups.cells.size()), 1, [&](int64_t cb, int64_t ce) {
    for (int64_t c = cb; c < ce; ++c) {
      const int64_t b = groups.start[groups.cells[c]], e = groups.start[groups.cells[c] + 1];
      double mx = 0, my = 0;
      for (int64_t m = b; m < e; ++m) {
        mx += points[groups.members[m]].x;
        my += points[groups.members[m]].y;
      }
      mx /= double(e - b);
      my /= double(e - b);
      const int cx = round_to_pixel(mx), cy = round_to_pixel(my);
      const cv::Rect patch = cv::Rect(cx - half, cy - half, 2 * half + 1, 2 * half + 1) & picture;
      if (patch.width < options.intensity_patch_min_side || patch.height < options.intensity_patch_min_side) continue;
      cv::Scalar mean, sd;
      cv::meanStdDev(a(patch), mean, sd);
      if (!(sd[0] >= options.intensity_min_deviation)) continue;
      const cv::Rect window =
          cv::Rect(patch.x - reach, patch.y - reach, patch.width + 2 * reach, patch.height + 2 * reach) & picture;
      if (cv::countNonZero(valid(window)) != window.area()) continue;
      cv::Mat score;
      cv::matchTemplate(w(window), a(patch), score, cv::TM_CCOEFF_NORMED);
      double peak;
      cv::Point at;
      cv::minMaxLoc(score, nullptr, &peak, nullptr, &at);
      if (!(peak >= options.intensity_min_peak)) continue;
      double other = -2;
      for (int y = 0; y < score.rows; ++y) {
        const float* row = score.ptr<float>(y);
        for (int x = 0; x < score.cols; ++x) {
          const double dx = x - at.x, dy = y - at.y;
          if (dx * dx + dy * dy > gap2) other = std::max(other, double(row[x]));
        }
      }
      if (other < -1.5) continue;  // no competitor in the window
      const double contrast = peak - other;
      if (!(contrast > 0)) continue;
      double ux = at.x + window.x - patch.x, uy = at.y + window.y - patch.y;
      if (at.x > 0 && at.x + 1 < score.cols)
        ux += parabola_vertex(score.at<float>(at.y, at.x - 1), peak, score.at<float>(at.y, at.x + 1));
      if (at.y > 0 && at.y + 1 < score.rows)
        uy += parabola_vertex(score.at<float>(at.y - 1, at.x), peak, score.at<float>(at.y + 1, at.x));
      double J[4];
      plane.jacobian(mx, my, J);
      found[c] = SplineCell{mx, my, J[0] * ux + J[1] * uy, J[2] * ux + J[3] * uy, contrast};
      keep[c] = 1;
    }
  });
  std::vector<SplineCell> out;
  for (size_t c = 0; c < found.size(); ++c)
    if (keep[c]) out.push_back(found[c]);
  return out;
}

SplineFit fit_intensity_spline(const PlaneMap& plane, const std::vector<EdgeSample>& points,
                               const DirectionChannels& channels, const GreyView& templ, const GreyView& test,
                               const RobustMapOptions& options) {
  SplineBasis basis;
  try {
    basis = spline_frame(points);
  } catch (const std::invalid_argument&) {
    return SplineFit{};
  }
  SplineFit fit = spline_from_cells(plane, points, channels, options, basis,
                                    intensity_cells(plane, points, basis.s0(), templ, test, options));
  fit.from_intensity = true;
  return fit;
}


// ---- Intensity hypotheses for smooth, edge-poor pictures -------------------

namespace {

using Mat3 = cv::Matx33d;

PlaneMap from_mat3(const Mat3& h) {
  PlaneMap m;
  for (int i = 0; i < 9; ++i) m.h[i] = h.val[i] / h.val[8];
  m.h[8] = 1.0;
  return m;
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

// One enhanced-correlation refinement of h (template level a -> test level
// b), affine or homography; false, h unchanged, when it does not converge or
// the homography's linear part changes area implausibly.
bool ecc_refine(const cv::Mat& a, const cv::Mat& b, Mat3& h, int motion, int iterations, double epsilon,
                const RobustMapOptions& options) {
  const Mat3 n = h * (1.0 / h(2, 2));
  cv::Mat w = motion == cv::MOTION_AFFINE ? cv::Mat(2, 3, CV_32F) : cv::Mat(3, 3, CV_32F);
  for (int r = 0; r < w.rows; ++r)
    for (int c = 0; c < 3; ++c) w.at<float>(r, c) = float(n(r, c));
  // The refinement filters its pictures in place: it gets copies.
  try {
    cv::findTransformECC(a.clone(), b.clone(), w, motion,
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations, epsilon),
                         cv::noArray(), 5);
  } catch (const cv::Exception&) {
    return false;
  }
  Mat3 out(1, 0, 0, 0, 1, 0, 0, 0, 1);
  for (int r = 0; r < w.rows; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = w.at<float>(r, c);
  if (!finite_mat(out) || !(std::abs(out(2, 2)) > 1e-12)) return false;
  out = out * (1.0 / out(2, 2));
  if (motion == cv::MOTION_HOMOGRAPHY) {
    const double det = out(0, 0) * out(1, 1) - out(0, 1) * out(1, 0);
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

// The best refined candidate of one pyramid: the coarse similarity search at
// level 2, affine ECC at levels 3 to 1 and a homography at level 1 for each
// distinct candidate, the best of them by correlation at level 1, and a
// final homography at level 0. Returns it in level-0 pixels.
Mat3 pyramid_hypothesis(const std::vector<cv::Mat>& ta, const std::vector<cv::Mat>& tb, int keep,
                        const RobustMapOptions& options) {
  const cv::Mat& a = ta[2];
  const cv::Mat& b = tb[2];
  const double cax = (a.cols - 1) * 0.5, cay = (a.rows - 1) * 0.5, cbx = (b.cols - 1) * 0.5, cby = (b.rows - 1) * 0.5;
  const double scales[3] = {0.85, 1.0, 1.18};
  struct Coarse {
    Mat3 s;
    double score = -1;
    double theta = 0;
    double scale = 1;
  };
  // 108 similarities with their phase-correlated shift, then the identity.
  std::vector<Coarse> grid(109);
  cv::Mat window;
  cv::createHanningWindow(window, b.size(), CV_32F);
  cv::Mat bz = b - cv::mean(b)[0];
  parallel_for(0, 109, 4, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) {
      Coarse& c = grid[g];
      if (g == 108) {
        c.s = at_level(Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1), 2);
      } else {
        c.theta = -180.0 + 10.0 * double(g / 3);
        c.scale = scales[g % 3];
        const double t = c.theta * 3.14159265358979323846 / 180.0;
        const double co = c.scale * std::cos(t), si = c.scale * std::sin(t);
        c.s = Mat3(co, si, cbx - co * cax - si * cay, -si, co, cby + si * cax - co * cay, 0, 0, 1);
        cv::Mat w, m;
        cv::warpPerspective(a, w, cv::Mat(c.s), b.size(), cv::INTER_LINEAR);
        cv::warpPerspective(cv::Mat::ones(a.size(), CV_8U), m, cv::Mat(c.s), b.size(), cv::INTER_NEAREST);
        const double mu = cv::mean(w, m)[0];
        w.setTo(mu, m == 0);
        cv::Mat wz = w - mu;
        // The correlation windows its pictures in place: the shared test
        // level goes in as a copy.
        const cv::Point2d shift = cv::phaseCorrelate(wz, bz.clone(), window);
        c.s = Mat3(1, 0, shift.x, 0, 1, shift.y, 0, 0, 1) * c.s;
      }
      c.score = resampled_correlation(a, b, from_mat3(c.s), 0.5);
    }
  });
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
      const PlaneMap km = from_mat3(k);
      bool differs = false;
      for (const auto& c : corners) {
        double x1, y1, x2, y2;
        cand.apply(c[0], c[1], x1, y1);
        km.apply(c[0], c[1], x2, y2);
        differs = differs || std::hypot(x1 - x2, y1 - y2) > 4.0;
      }
      distinct = distinct && differs;
    }
    if (distinct) kept.push_back(grid[g].s);
  }
  // Coarse to fine, each candidate on its own.
  std::vector<Mat3> refined(kept.size());
  std::vector<double> rank(kept.size(), -2);
  parallel_for(0, int64_t(kept.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      Mat3 h0 = from_level(kept[k], 2);
      for (int level = 3; level >= 1; --level) {
        Mat3 h = at_level(h0, level);
        if (ecc_refine(ta[level], tb[level], h, cv::MOTION_AFFINE, 40, 1e-5, options)) h0 = from_level(h, level);
      }
      Mat3 h = at_level(h0, 1);
      if (ecc_refine(ta[1], tb[1], h, cv::MOTION_HOMOGRAPHY, 40, 1e-5, options)) h0 = from_level(h, 1);
      refined[k] = h0;
      rank[k] = resampled_correlation(ta[1], tb[1], from_mat3(at_level(h0, 1)), 0.5);
    }
  });
  size_t best = 0;
  for (size_t k = 1; k < refined.size(); ++k)
    if (rank[k] > rank[best]) best = k;
  Mat3 h0 = refined.empty() ? Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1) : refined[best];
  Mat3 h = h0;
  if (ecc_refine(ta[0], tb[0], h, cv::MOTION_HOMOGRAPHY, 20, 1e-5, options)) h0 = h;
  return h0;
}

}  // namespace

IntensityHypothesis intensity_hypothesis_of(const GreyView& templ, const GreyView& test,
                                            const IntensityScorer& scorer, const RobustMapOptions& options);

IntensityScorer::IntensityScorer(const GreyView& templ, const GreyView& test) {
  if (templ.empty() || test.empty()) return;
  aw_ = templ.width;
  ah_ = templ.height;
  bw_ = test.width;
  bh_ = test.height;
  a_.resize(size_t(aw_) * ah_);
  b_.resize(size_t(bw_) * bh_);
  cv::Mat a(ah_, aw_, CV_32F, a_.data()), b(bh_, bw_, CV_32F, b_.data());
  cv::GaussianBlur(float_picture(templ), a, cv::Size(5, 5), 0);
  cv::GaussianBlur(float_picture(test), b, cv::Size(5, 5), 0);
}

double IntensityScorer::score(const std::function<void(double, double, double&, double&)>& f) const {
  if (a_.empty() || b_.empty()) return -1;
  const cv::Mat ta(ah_, aw_, CV_32F, const_cast<float*>(a_.data()));
  const cv::Mat tb(bh_, bw_, CV_32F, const_cast<float*>(b_.data()));
  // The grid's mapped positions, row by row side by side (f must be safe
  // to call from several threads), then the valid ones in raster order.
  const int gw = (ta.cols + 1) / 2, gh = (ta.rows + 1) / 2;
  std::vector<double> gx(size_t(gw) * gh), gy(size_t(gw) * gh);
  parallel_for(0, gh, 8, [&](int64_t begin, int64_t end) {
    for (int64_t j = begin; j < end; ++j)
      for (int i = 0; i < gw; ++i) f(2.0 * i, 2.0 * double(j), gx[size_t(j) * gw + i], gy[size_t(j) * gw + i]);
  });
  std::vector<double> mx, my;
  std::vector<int64_t> at;
  const int64_t grid = int64_t(gw) * gh;
  for (int64_t g = 0; g < grid; ++g) {
    const double X = gx[size_t(g)], Y = gy[size_t(g)];
    if (!(X >= 0 && Y >= 0 && X <= tb.cols - 1 && Y <= tb.rows - 1)) continue;
    mx.push_back(X);
    my.push_back(Y);
    at.push_back(int64_t(2 * (g / gw)) * ta.cols + 2 * (g % gw));
  }
  const int64_t n = int64_t(at.size());
  if (n < 100 || 2 * n < grid) return -1;
  // Bilinear samples of the test picture; the points lie inside it.
  std::vector<double> v(static_cast<size_t>(n));
  const float* t = ta.ptr<float>(0);
  parallel_for(0, n, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const int x0 = std::min(int(mx[i]), tb.cols - 2 < 0 ? 0 : tb.cols - 2);
      const int y0 = std::min(int(my[i]), tb.rows - 2 < 0 ? 0 : tb.rows - 2);
      const int x1 = std::min(x0 + 1, tb.cols - 1), y1 = std::min(y0 + 1, tb.rows - 1);
      const double fx = mx[i] - x0, fy = my[i] - y0;
      const float* r0 = tb.ptr<float>(y0);
      const float* r1 = tb.ptr<float>(y1);
      v[i] = (1 - fy) * ((1 - fx) * r0[x0] + fx * r0[x1]) + fy * ((1 - fx) * r1[x0] + fx * r1[x1]);
    }
  });
  double sa = 0, sb = 0;
  for (int64_t i = 0; i < n; ++i) {
    sa += t[at[i]];
    sb += v[i];
  }
  const double ma = sa / double(n), mb = sb / double(n);
  double ab = 0, aa = 0, bb = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double da = t[at[i]] - ma, db = v[i] - mb;
    ab += da * db;
    aa += da * da;
    bb += db * db;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

double IntensityScorer::score(const PlaneMap& plane) const {
  return score([&](double x, double y, double& X, double& Y) { plane.apply(x, y, X, Y); });
}

IntensityHypothesis intensity_hypothesis(const GreyView& templ, const GreyView& test, const IntensityScorer& scorer,
                                         const RobustMapOptions& options) {
  IntensityHypothesis out;
  if (templ.empty() || test.empty()) return out;
  if (cv::getNumThreads() != thread_count()) cv::setNumThreads(thread_count());
  try {
    out = intensity_hypothesis_of(templ, test, scorer, options);
  } catch (const cv::Exception&) {
    out = IntensityHypothesis{};  // an unusable picture: no intensity hypothesis
  }
  return out;
}

IntensityHypothesis intensity_hypothesis_of(const GreyView& templ, const GreyView& test,
                                            const IntensityScorer& scorer, const RobustMapOptions& options) {
  IntensityHypothesis out;
  std::vector<cv::Mat> ia, ib;
  cv::buildPyramid(float_picture(templ), ia, 3);
  cv::buildPyramid(float_picture(test), ib, 3);
  std::vector<cv::Mat> ga(4), gb(4);
  for (int l = 0; l < 4; ++l) {
    ga[l] = gradient_magnitude(ia[l]);
    gb[l] = gradient_magnitude(ib[l]);
  }
  const PlaneMap by_intensity = from_mat3(pyramid_hypothesis(ia, ib, 3, options));
  const PlaneMap by_gradient = from_mat3(pyramid_hypothesis(ga, gb, 2, options));
  const double ci = scorer.score(by_intensity), cg = scorer.score(by_gradient);
  out.found = true;
  out.from_gradient = cg > ci;
  out.map = out.from_gradient ? by_gradient : by_intensity;
  out.score = std::max(ci, cg);
  return out;
}

}  // namespace korvane::refine_internal
