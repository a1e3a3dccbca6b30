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

// ---- Sub-pixel location ------------------------------------------------------

// A map carrying template point (x, y) to (mx, my) in the test picture.
using SubpixelMap = std::function<void(double x, double y, double& mx, double& my)>;

// One box carried through a sub-pixel map.
struct SubpixelFeature {
  std::vector<double> x;   // the mapped points, in the order of points_in_box
  std::vector<double> y;
  PointList points;        // the same, each coordinate by round_to_pixel
  double centre_x = 0;     // mean of the mapped points; 0 without points
  double centre_y = 0;
  ImagePoint centre;       // the centre by round_to_pixel
};

// The sub-pixel sibling of locate_features, for one box: the points_in_box
// of the box, each carried by map at full precision. With reduce, the k = 0
// rule of reduce_outliers keeps the mapped points strictly closer to their
// mean than their mean distance from it (distances by std::hypot); fewer
// than two points reduce to none. The centre is the mean of what remains,
// (0, 0) for nothing. Rounding comes last, so no precision is lost before it.
SubpixelFeature locate_subpixel(const PointList& template_points, const SelectionBox& box, const SubpixelMap& map,
                                bool reduce);

}  // namespace korvane
