// Reduced copies of the grey pictures for the stages that read them: their
// cost and memory grow with the pictures, so large pictures are averaged
// down to a bounded size and the stages' results are carried back to the
// full-size coordinates.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "refine/refine_internal.h"

namespace korvane::refine_internal {
namespace {

// The matrix taking full-size pixel coordinates into the copy's.
void scale_matrix(const ScaledGrey& g, double m[9]) {
  // The offset keeps pixel centres aligned. At scale 0.5, full-size pixels 0 and 1 land at -0.25
  // and 0.25, on either side of the copy's pixel 0.
  const double s[9] = {g.sx, 0, 0.5 * g.sx - 0.5, 0, g.sy, 0.5 * g.sy - 0.5, 0, 0, 1};
  std::copy_n(s, 9, m);
}

void inverse_scale_matrix(const ScaledGrey& g, double m[9]) {
  const double s[9] = {1 / g.sx, 0, 0.5 / g.sx - 0.5, 0, 1 / g.sy, 0.5 / g.sy - 0.5, 0, 0, 1};
  std::copy_n(s, 9, m);
}

void multiply(const double a[9], const double b[9], double out[9]) {
  // Built in a local first, so out may be one of the inputs, as in the second product in between.
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
  std::copy_n(r, 9, out);
}

PlaneMap normalised(const double m[9]) {
  PlaneMap out;
  // Needs a non-zero m[8]. A homography is unchanged by a common factor, and PlaneMap::apply takes
  // the last entry as 1.
  for (int i = 0; i < 9; ++i) out.h[i] = m[i] / m[8];
  out.h[8] = 1.0;
  return out;
}

// The plane map after `before` and followed by `after`: after · plane ·
// before, normalised.
PlaneMap between(const double after[9], const PlaneMap& plane, const double before[9]) {
  double m[9];
  multiply(after, plane.h, m);
  multiply(m, before, m);
  return normalised(m);
}

bool full_size(const ScaledGrey& templ, const ScaledGrey& test) {
  // Exact comparison is enough, since unreduced pictures keep the literal scale 1. Their maps are
  // then passed through without rounding.
  return templ.sx == 1 && templ.sy == 1 && test.sx == 1 && test.sy == 1;
}

}  // namespace

int reduction_factor(int64_t width, int64_t height, int64_t max_pixels) {
  if (width <= 0 || height <= 0 || max_pixels <= 0) return 1;
  int f = 1;
  // Sides round up. For 100 x 50 and at most 1000 pixels, f = 2 gives 50 * 25 = 1250, too many,
  // and f = 3 gives 34 * 17 = 578, so the factor is 3.
  const auto fits = [&](int k) { return ((width + k - 1) / k) * ((height + k - 1) / k) <= max_pixels; };
  while (!fits(f) && f < (1 << 16)) ++f;
  return f;
}

ReducedGrey reduced_grey(const ScaledGrey& picture, int64_t max_pixels) {
  ReducedGrey out;
  // An empty or fitting picture is returned as this view of the caller's pixels, which must then
  // outlive the result.
  out.grey = picture;
  if (picture.empty()) return out;
  const int f = reduction_factor(picture.view.width, picture.view.height, max_pixels);
  if (f == 1) return out;
  const int32_t w = std::max<int32_t>(1, (picture.view.width + f - 1) / f);
  const int32_t h = std::max<int32_t>(1, (picture.view.height + f - 1) / f);
  const OpenCvWork opencv;
  // The cast only satisfies cv::Mat's constructor; the source is just read. No row step is passed,
  // so the rows must lie without gaps.
  const cv::Mat source(picture.view.height, picture.view.width, CV_8U, const_cast<uint8_t*>(picture.view.pixels));
  out.pixels.resize(size_t(w) * size_t(h));
  // Wraps out.pixels at the exact size and type of the result, so cv::resize writes into it
  // instead of allocating a buffer of its own.
  cv::Mat target(h, w, CV_8U, out.pixels.data());
  cv::resize(source, target, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  out.grey.view = GreyView{out.pixels.data(), w, h};
  // Uses the real size ratio, not 1 / f, because sides were rounded up: 100 pixels at f = 3 become
  // 34, a scale of 0.34.
  out.grey.sx = picture.sx * double(w) / double(picture.view.width);
  out.grey.sy = picture.sy * double(h) / double(picture.view.height);
  return out;
}

void matched_copies(const ScaledGrey& a, const ScaledGrey& b, ReducedGrey out[2]) {
  const ScaledGrey* in[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    out[i] = ReducedGrey{};
    out[i].grey = *in[i];
  }
  if (a.empty() || b.empty()) return;
  for (int i = 0; i < 2; ++i) {
    const ScaledGrey& fine = *in[i];
    const ScaledGrey& coarse = *in[1 - i];
    const double ratio = std::max(fine.sx / coarse.sx, fine.sy / coarse.sy);
    // Rounds to the nearest whole factor: scales 1 and 0.4 give a ratio of 2.5 and k = 3.
    const int64_t k = int64_t(std::floor(ratio + 0.5));
    if (!(ratio >= 1.5) || k < 2) continue;
    // The bound that a reduction by k just meets.
    const int64_t w = (fine.view.width + k - 1) / k, h = (fine.view.height + k - 1) / k;
    out[i] = reduced_grey(fine, w * h);
  }
}

void ScaledGrey::to_copy(double x, double y, double& cx, double& cy) const {
  cx = sx * (x + 0.5) - 0.5;
  cy = sy * (y + 0.5) - 0.5;
}

void ScaledGrey::to_full(double cx, double cy, double& x, double& y) const {
  x = (cx + 0.5) / sx - 0.5;
  y = (cy + 0.5) / sy - 0.5;
}

PlaneMap plane_in_copies(const PlaneMap& plane, const ScaledGrey& templ, const ScaledGrey& test) {
  if (full_size(templ, test)) return plane;
  double into_test[9], from_templ[9];
  scale_matrix(test, into_test);
  inverse_scale_matrix(templ, from_templ);
  // Read right to left: template copy to full size, through the plane, then into the test copy.
  // With both at scale 0.5, a shift of 10 becomes 5.
  return between(into_test, plane, from_templ);
}

PlaneMap plane_in_full(const PlaneMap& plane, const ScaledGrey& templ, const ScaledGrey& test) {
  if (full_size(templ, test)) return plane;
  double from_test[9], into_templ[9];
  inverse_scale_matrix(test, from_test);
  scale_matrix(templ, into_templ);
  return between(from_test, plane, into_templ);
}

}  // namespace korvane::refine_internal
