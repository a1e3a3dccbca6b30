// Log-polar shape-context histograms of sampled edge points.
#pragma once

#include <map>
#include <vector>

#include "core/types.h"
#include "geometry/matrix.h"

namespace korvane {

struct PointSetStatistics {
  double minimum = 1e9;
  double maximum = 0;
  double mean = 0;
};

struct ShapeContextScale {
  double inverse_inner_ratio = 0;
  double log_step = 0;
  double angle_step = 0;
};

struct PointLess {
  bool operator()(const ImagePoint& a, const ImagePoint& b) const {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  }
};

// Histogram of each point, looked up by its coordinates.
using ShapeContextTable = std::map<ImagePoint, matrixT<int>, PointLess>;

PointSetStatistics point_set_statistics(const PointList& points);
ShapeContextScale shape_context_scale(const PointSetStatistics& templ, const PointSetStatistics& test, int nR,
                                      int nA);
std::vector<double> reference_angles(const PointList& points);
ShapeContextTable build_shape_contexts(const PointList& points, int nR, int nA, const ShapeContextScale& scale,
                                       double mean);
// Throws "matrixT::operator(): Index out of range!" for a bin outside the
// histogram, non-finite values included.
void compute_shape_contexts(const PointList& templ, const PointList& test, int nR, int nA,
                            ShapeContextTable& templ_table, ShapeContextTable& test_table);

namespace shape_context_detail {
// For tests: bin every pair by the exact computation, or keep to the
// portable loops.
extern bool exact_only;
extern bool portable_only;
}  // namespace shape_context_detail

}  // namespace korvane
