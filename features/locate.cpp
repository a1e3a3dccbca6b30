#include "features/locate.h"

#include <cmath>
#include <limits>

#include "features/convex_hull.h"

namespace korvane {

ImagePoint point_centroid(const PointList& points) {
  if (points.empty()) return {};
  // 64-bit sums cannot overflow for any list that fits in memory; the mean of
  // 32-bit values is itself a 32-bit value, so the truncation is defined.
  int64_t sx = 0;
  int64_t sy = 0;
  for (const ImagePoint& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const double n = double(points.size());
  return {int32_t(std::trunc(double(sx) / n)), int32_t(std::trunc(double(sy) / n))};
}

namespace {

double distance(const ImagePoint& p, const ImagePoint& c) {
  const double dx = double(p.x) - double(c.x);
  const double dy = double(p.y) - double(c.y);
  return std::sqrt(dx * dx + dy * dy);
}

std::vector<double> distances(const PointList& points, const ImagePoint& centre) {
  std::vector<double> d;
  d.reserve(points.size());
  for (const ImagePoint& p : points) d.push_back(distance(p, centre));
  return d;
}

// Sum in order over the count; NaN for no values.
double mean_of(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / double(values.size());
}

// Mean and sample deviation; the deviation is NaN for fewer than two values.
DistanceStatistics statistics_of(const std::vector<double>& d) {
  DistanceStatistics stats;
  stats.mean = mean_of(d);
  if (d.size() < 2) {
    stats.deviation = std::numeric_limits<double>::quiet_NaN();
    return stats;
  }
  double squares = 0;
  for (double v : d) {
    const double e = stats.mean - v;
    squares += e * e;
  }
  stats.deviation = std::sqrt(squares / double(d.size() - 1));
  return stats;
}

// The reduction rule, for whole-pixel and sub-pixel points alike: a point
// stays when its distance from the centre is strictly below mean + k
// deviations. With fewer than two points the deviation has no value, so
// nothing can lie below the threshold; with k = 0 the threshold is the mean
// itself.
std::vector<uint8_t> kept_by_reduction(const std::vector<double>& d, int32_t k) {
  std::vector<uint8_t> keep(d.size(), 0);
  if (d.size() < 2) return keep;
  double threshold = mean_of(d);
  if (k != 0) threshold = double(k) * statistics_of(d).deviation + threshold;
  for (size_t i = 0; i < d.size(); ++i) keep[i] = d[i] < threshold;
  return keep;
}

}  // namespace

DistanceStatistics distance_statistics(const PointList& points, const ImagePoint& centre) {
  return statistics_of(distances(points, centre));
}

PointList reduce_outliers(const PointList& points, int32_t k) {
  const std::vector<uint8_t> keep = kept_by_reduction(distances(points, point_centroid(points)), k);
  PointList kept;
  for (size_t i = 0; i < points.size(); ++i)
    if (keep[i]) kept.push_back(points[i]);
  return kept;
}

PointList points_in_box(const PointList& template_points, const SelectionBox& box) {
  PointList inside;
  // Box rows are pane rows; the title band lies above picture row 0. The
  // comparisons are taken in 64 bits so no box value can overflow them.
  const int64_t top = int64_t(box.top) - kTitleBand;
  const int64_t bottom = int64_t(box.bottom) - kTitleBand;
  for (const ImagePoint& p : template_points) {
    if (box.left < p.x && p.x < box.right && top < p.y && p.y < bottom) inside.push_back(p);
  }
  return inside;
}

LocatedFeatures locate_features(const PointList& template_points, const std::vector<SelectionBox>& boxes,
                                const std::function<void(PointList&)>& map_points, bool reduce) {
  LocatedFeatures located;
  located.centres.reserve(boxes.size());
  located.hulls.reserve(boxes.size());
  located.points.reserve(boxes.size());
  for (const SelectionBox& box : boxes) {
    PointList candidates = points_in_box(template_points, box);
    map_points(candidates);
    if (reduce) candidates = reduce_outliers(candidates, 0);
    located.centres.push_back(point_centroid(candidates));
    located.hulls.push_back(convex_hull(candidates));
    located.all_points.insert(located.all_points.end(), candidates.begin(), candidates.end());
    located.points.push_back(std::move(candidates));
  }
  return located;
}

SubpixelFeature locate_subpixel(const PointList& template_points, const SelectionBox& box, const SubpixelMap& map,
                                bool reduce) {
  SubpixelFeature f;
  for (const ImagePoint& p : points_in_box(template_points, box)) {
    double mx, my;
    map(p.x, p.y, mx, my);
    f.x.push_back(mx);
    f.y.push_back(my);
  }
  if (reduce) {
    const double cx = mean_of(f.x), cy = mean_of(f.y);
    std::vector<double> d(f.x.size());
    for (size_t i = 0; i < d.size(); ++i) d[i] = std::hypot(f.x[i] - cx, f.y[i] - cy);
    const std::vector<uint8_t> keep = kept_by_reduction(d, 0);
    std::vector<double> rx, ry;
    for (size_t i = 0; i < d.size(); ++i) {
      if (keep[i]) {
        rx.push_back(f.x[i]);
        ry.push_back(f.y[i]);
      }
    }
    f.x.swap(rx);
    f.y.swap(ry);
  }
  for (size_t i = 0; i < f.x.size(); ++i) f.points.push_back(ImagePoint{round_to_pixel(f.x[i]), round_to_pixel(f.y[i])});
  if (!f.x.empty()) {
    f.centre_x = mean_of(f.x);
    f.centre_y = mean_of(f.y);
  }
  f.centre = ImagePoint{round_to_pixel(f.centre_x), round_to_pixel(f.centre_y)};
  return f;
}

}  // namespace korvane
