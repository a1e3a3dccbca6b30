// The stages of the robust mapping that read the grey pictures themselves:
// cell offsets of the spline from intensity patches, where the capped edge
// distance of fine textures has many false minima.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

}  // namespace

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

}  // namespace korvane::refine_internal
