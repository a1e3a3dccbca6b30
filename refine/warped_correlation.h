// The intensity correlation of two grey levels under a homography, shared by
// the intensity polish and the smooth-picture stage. Not for use outside
// refine/.
#pragma once

#include <opencv2/core.hpp>

namespace korvane::refine_internal {

// The zero-mean normalised correlation of a (CV_32F) with b (CV_32F)
// resampled by the homography h (3 x 3, CV_64F, a's pixels to b's; bilinear)
// over the pixels of a that h carries inside b, with the sums in double and
// in raster order; covered is set to how many pixels those are. 0 when fewer
// than two are covered or either side has no variation.
double warped_correlation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& h, double& covered);

}  // namespace korvane::refine_internal
