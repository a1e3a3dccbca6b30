// Carrying the user's boxes into the test picture.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"

namespace korvane {

ImagePoint point_centroid(const PointList& points);

struct DistanceStatistics {
  double mean = 0;
  double deviation = 0;
};
DistanceStatistics distance_statistics(const PointList& points, const ImagePoint& centre);

// Points closer to their centroid than mean + k * deviation, in order.
PointList reduce_outliers(const PointList& points, int32_t k);

// The template sampled points strictly inside a box (box rows are picture
// rows plus the title band).
PointList points_in_box(const PointList& template_points, const SelectionBox& box);

struct LocatedFeatures {
  PointList centres;                   // one per box
  std::vector<PointList> hulls;        // one per box
  std::vector<PointList> points;       // each box's mapped (and reduced) points
  PointList all_points;                // every box's points, in box order
};

// For each box: its points, mapped in place by map_points (the spline's
// Apply), reduced with k = 0 when asked, then centre and hull.
LocatedFeatures locate_features(const PointList& template_points, const std::vector<SelectionBox>& boxes,
                                const std::function<void(PointList&)>& map_points, bool reduce);

}  // namespace korvane
