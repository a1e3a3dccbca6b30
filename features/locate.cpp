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

}  // namespace

DistanceStatistics distance_statistics(const PointList& points, const ImagePoint& centre) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = points.size();
  DistanceStatistics stats;
  if (n == 0) {
    stats.mean = kNaN;
    stats.deviation = kNaN;
    return stats;
  }
  double sum = 0;
  for (const ImagePoint& p : points) sum += distance(p, centre);
  stats.mean = sum / double(n);
  if (n == 1) {
    stats.deviation = kNaN;
    return stats;
  }
  double squares = 0;
  for (const ImagePoint& p : points) {
    const double d = stats.mean - distance(p, centre);
    squares += d * d;
  }
  stats.deviation = std::sqrt(squares / double(n - 1));
  return stats;
}

PointList reduce_outliers(const PointList& points, int32_t k) {
  PointList kept;
  // With fewer than two points the deviation has no value, so nothing can lie
  // below the threshold.
  if (points.size() < 2) return kept;
  const ImagePoint centre = point_centroid(points);
  const DistanceStatistics stats = distance_statistics(points, centre);
  const double threshold = double(k) * stats.deviation + stats.mean;
  for (const ImagePoint& p : points) {
    if (distance(p, centre) < threshold) kept.push_back(p);
  }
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

}  // namespace korvane
