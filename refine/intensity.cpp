// The stages of the robust mapping that read the grey pictures themselves:
// cell offsets of the spline from intensity patches, where the capped edge
// distance of fine textures has many false minima, and the polish of a
// homography result by intensity correlation.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/parallel.h"
#include "refine/refine_internal.h"
#include "refine/warped_correlation.h"

namespace korvane::refine_internal {
namespace {

// The inner Mat only wraps the view's pixels; convertTo writes to new storage, so the source is
// never modified and the result does not depend on its lifetime.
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
  // Only a downward curve (d < 0) has a peak. For l = 0.5, c = 0.9, r = 0.7, d is -0.6 and the
  // offset is about 0.17, towards the higher neighbour. If c is at least as high as both
  // neighbours, the offset stays within half a step.
  return d < 0 ? 0.5 * (l - r) / d : 0.0;
}

// The zero-mean normalised correlation of a with b resampled by H (bilinear)
// over the template pixels H carries inside b; sums in double, raster order.
// 0 without an overlap or without variation.
double resampled_correlation(const cv::Mat& a, const cv::Mat& b, const PlaneMap& plane) {
  double covered = 0;
  return warped_correlation(a, b, homography_matrix(plane), covered);
}

}  // namespace

// h maps pixels of a to pixels of b, and WARP_INVERSE_MAP makes OpenCV use it in that direction
// without inverting it. covered receives the number of pixels compared, also when the result is 0.
double warped_correlation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& h, double& covered) {
  cv::Mat w, valid;
  cv::warpPerspective(b, w, h, a.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
  // Warping a picture of ones the same way tells real dark pixels from the constant 0 filled in
  // outside b. Nearest-neighbour sampling keeps the mask at 0 or 1.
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
  covered = n;
  if (n < 2) return 0;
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
  // A side that is constant over the overlap has no variance, and the quotient would be undefined.
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// All three guards must hold: strictly better correlation, a largest shift strictly below the
// limit, and a bounded loss of verified points. With a share loss of 0.02 and a total of 1000,
// going from 900 to 880 passes and 879 fails.
bool polish_accepted(double c0, double c1, double max_shift, int64_t verified_before, int64_t verified_after,
                     int64_t total, const RobustMapOptions& options) {
  return c1 > c0 && max_shift < options.polish_max_shift &&
         double(verified_after) >= double(verified_before) - options.polish_share_loss * double(total);
}

// The result starts as the unchanged input plane, and every early return hands that plane back. c0
// and c1 are measured on the same blurred copies, so they are comparable, and they are reported
// even when the polish is rejected.
Polish intensity_polish(const PlaneMap& plane, int64_t verified, const std::vector<EdgeSample>& points,
                        const DirectionChannels& channels, const ScaledGrey& templ, const ScaledGrey& test,
                        const RobustMapOptions& options) {
  Polish out;
  out.map = plane;
  out.verified = verified;
  if (templ.empty() || test.empty()) return out;
  const OpenCvWork opencv;
  // The correlation is maximised on copies of at most polish_max_pixels:
  // its cost grows with the pixels and every iteration visits them all.
  const ReducedGrey rt = reduced_grey(templ, options.polish_max_pixels);
  const ReducedGrey rs = reduced_grey(test, options.polish_max_pixels);
  // The two pictures may be reduced by different factors, so the plane is rewritten from full-size
  // pixels into the pixels of both copies.
  const PlaneMap start = plane_in_copies(plane, rt.grey, rs.grey);
  const cv::Mat a = float_picture(rt.grey.view), b = float_picture(rs.grey.view);
  const cv::Size filter(options.polish_filter, options.polish_filter);
  cv::Mat af, bf;
  cv::GaussianBlur(a, af, filter, 0);
  cv::GaussianBlur(b, bf, filter, 0);
  out.c0 = resampled_correlation(af, bf, start);
  out.c1 = out.c0;
  cv::Mat warp(3, 3, CV_32F);
  for (int i = 0; i < 9; ++i) warp.at<float>(i / 3, i % 3) = float(start.h[i]);
  try {
    // The unblurred pictures go in because findTransformECC applies the Gaussian filter of the
    // given size itself. It updates warp in place, in single precision, starting from the given
    // homography.
    cv::findTransformECC(a, b, warp, cv::MOTION_HOMOGRAPHY,
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, options.polish_iterations,
                                          options.polish_epsilon),
                         cv::noArray(), options.polish_filter);
  } catch (const cv::Exception&) {
    return out;  // no convergence: the homography stands
  }
  PlaneMap refined;
  const double h33 = warp.at<float>(2, 2);
  // A homography is defined only up to scale and is normalised by its last entry. The negated test
  // also catches a NaN there.
  if (!(std::abs(h33) > 1e-12)) return out;
  for (int i = 0; i < 9; ++i) refined.h[i] = double(warp.at<float>(i / 3, i % 3)) / h33;
  refined.h[8] = 1.0;
  for (double v : refined.h)
    if (!std::isfinite(v)) return out;
  out.c1 = resampled_correlation(af, bf, refined);
  const PlaneMap polished = plane_in_full(refined, rt.grey, rs.grey);
  for (double v : polished.h)
    if (!std::isfinite(v)) return out;
  double max_shift = 0;
  for (const EdgeSample& p : points) {
    double x0, y0, x1, y1;
    plane.apply(p.x, p.y, x0, y0);
    polished.apply(p.x, p.y, x1, y1);
    const double d = std::hypot(x1 - x0, y1 - y0);
    // A point without a finite shift sets 1e300, which later finite shifts cannot lower, so the
    // shift guard then rejects the polish.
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

// Finds one offset per cell of edge points by matching the template patch around the cell's mean
// point within the warped test picture. Cells without enough texture, coverage or a clear single
// peak yield nothing, so the result can be empty.
std::vector<SplineCell> intensity_cells(const PlaneMap& plane, const std::vector<EdgeSample>& points, double s0,
                                        const ScaledGrey& templ, const ScaledGrey& test,
                                        const RobustMapOptions& options) {
  if (points.empty() || templ.empty() || test.empty()) return {};
  const OpenCvWork opencv;
  const CellGroups groups = cell_groups(points, s0, options);
  // The test picture in the template frame, w(p) = test(H(p)), 0 outside,
  // and where it has a value; both in the coordinates of the pictures given
  // (reduced copies when the pictures are large), patches and reach
  // likewise in their pixels.
  const cv::Mat a = float_picture(templ.view);
  const cv::Mat h = homography_matrix(plane_in_copies(plane, templ, test));
  cv::Mat w, valid;
  cv::warpPerspective(float_picture(test.view), w, h, a.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                      cv::BORDER_CONSTANT, 0);
  cv::warpPerspective(cv::Mat::ones(test.view.height, test.view.width, CV_8U), valid, h, a.size(),
                      cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
  const int half = options.intensity_patch_half;
  // The reach is converted from full-size to copy pixels and rounded: 21 px at a scale of 0.5
  // gives 10.5 and then 11. The cap is applied before the cast to int.
  const int reach =
      int(std::min(std::floor(options.cell_reach * s0 * templ.sx + 0.5), double(options.cell_max_reach)));
  const double gap2 = options.cell_contrast_gap * options.cell_contrast_gap;
  const cv::Rect picture(0, 0, templ.view.width, templ.view.height);

  std::vector<SplineCell> found(groups.cells.size());
  // Bytes rather than vector<bool>, whose packed bits could not be written by several threads at
  // once.
  std::vector<uint8_t> keep(groups.cells.size(), 0);
  parallel_for(0, int64_t(groups.cells.size()), 1, [&](int64_t cb, int64_t ce) {
    for (int64_t c = cb; c < ce; ++c) {
      // The members of a cell are the slice from its start to the next cell's start. The means
      // below divide by its length, so a listed cell must have members.
      const int64_t b = groups.start[groups.cells[c]], e = groups.start[groups.cells[c] + 1];
      double mx = 0, my = 0;
      for (int64_t m = b; m < e; ++m) {
        mx += points[groups.members[m]].x;
        my += points[groups.members[m]].y;
      }
      mx /= double(e - b);
      my /= double(e - b);
      double cmx, cmy;
      templ.to_copy(mx, my, cmx, cmy);
      const int cx = round_to_pixel(cmx), cy = round_to_pixel(cmy);
      const cv::Rect patch = cv::Rect(cx - half, cy - half, 2 * half + 1, 2 * half + 1) & picture;
      // Clipping at the picture border can leave a patch too small to match reliably.
      if (patch.width < options.intensity_patch_min_side || patch.height < options.intensity_patch_min_side) continue;
      cv::Scalar mean, sd;
      cv::meanStdDev(a(patch), mean, sd);
      if (!(sd[0] >= options.intensity_min_deviation)) continue;
      const cv::Rect window =
          cv::Rect(patch.x - reach, patch.y - reach, patch.width + 2 * reach, patch.height + 2 * reach) & picture;
      // One pixel without a test value would enter the match as a false 0, so the whole window
      // must be covered.
      if (cv::countNonZero(valid(window)) != window.area()) continue;
      cv::Mat score;
      // Each score entry is one placement of the patch in the window; with a reach of 10 and no
      // clipping that gives 21 x 21 placements.
      cv::matchTemplate(w(window), a(patch), score, cv::TM_CCOEFF_NORMED);
      double peak;
      cv::Point at;
      cv::minMaxLoc(score, nullptr, &peak, nullptr, &at);
      if (!(peak >= options.intensity_min_peak)) continue;
      // -2 lies below any normalised correlation, so it marks that no competitor was seen.
      double other = -2;
      for (int y = 0; y < score.rows; ++y) {
        const float* row = score.ptr<float>(y);
        for (int x = 0; x < score.cols; ++x) {
          const double dx = x - at.x, dy = y - at.y;
          // Placements near the peak belong to its own slope and are not competitors. A peak of
          // 0.9 with a best rival of 0.6 further away gives a contrast of 0.3.
          if (dx * dx + dy * dy > gap2) other = std::max(other, double(row[x]));
        }
      }
      if (other < -1.5) continue;  // no competitor in the window
      const double contrast = peak - other;
      if (!(contrast > 0)) continue;
      // The placement is relative to the window, so adding the window's origin and subtracting the
      // patch's gives the displacement. This stays right when the border has clipped the window on
      // one side.
      double ux = at.x + window.x - patch.x, uy = at.y + window.y - patch.y;
      // The subpixel step needs a neighbour on both sides; a peak on the rim keeps its whole-pixel
      // position.
      if (at.x > 0 && at.x + 1 < score.cols)
        ux += parabola_vertex(score.at<float>(at.y, at.x - 1), peak, score.at<float>(at.y, at.x + 1));
      if (at.y > 0 && at.y + 1 < score.rows)
        uy += parabola_vertex(score.at<float>(at.y - 1, at.x), peak, score.at<float>(at.y + 1, at.x));
      ux /= templ.sx;  // into full-size template pixels
      uy /= templ.sy;
      double J[4];
      plane.jacobian(mx, my, J);
      // The displacement was measured in the template frame, so the Jacobian of the plane at the
      // cell's mean turns it into an offset in test pixels.
      found[c] = SplineCell{mx, my, J[0] * ux + J[1] * uy, J[2] * ux + J[3] * uy, contrast};
      keep[c] = 1;
    }
  });
  std::vector<SplineCell> out;
  // Gathering in cell order makes the result independent of how the threads shared the cells.
  for (size_t c = 0; c < found.size(); ++c)
    if (keep[c]) out.push_back(found[c]);
  return out;
}

SplineFit fit_intensity_spline(const PlaneMap& plane, const std::vector<EdgeSample>& points,
                               const DirectionChannels& channels, const ScaledGrey& templ, const ScaledGrey& test,
                               const RobustMapOptions& options) {
  SplineBasis basis;
  // An invalid_argument from spline_frame is answered with a default SplineFit instead of reaching
  // the caller.
  try {
    basis = spline_frame(points, options.max_spline_centres);
  } catch (const std::invalid_argument&) {
    return SplineFit{};
  }
  const OpenCvWork opencv;
  // The cells are sized by the s0 of the same basis that the spline is then fitted in.
  SplineFit fit = spline_from_cells(plane, points, channels, options, basis,
                                    intensity_cells(plane, points, basis.s0(), templ, test, options));
  fit.from_intensity = true;
  return fit;
}

}  // namespace korvane::refine_internal
