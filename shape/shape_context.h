// Log-polar shape-context histograms of sampled edge points.
//
// Each point of a list gets a histogram of nR radial x nA angular bins that
// counts where the list's other points lie as seen from it: distances in
// units of the list's own mean pairwise distance, radial bins spaced
// logarithmically between the smallest and the largest normalised distance of
// either list, angles measured from the point's direction away from its
// list's centroid. Counts are raw (they add up to n - 1); every conversion
// to a bin truncates toward zero.
#pragma once

#include <map>
#include <vector>

#include "core/stage_tick.h"
#include "core/types.h"
#include "geometry/matrix.h"

namespace korvane {

// Smallest, largest and mean Euclidean distance over the ordered pairs of
// distinct points of one list (each unordered pair counted twice).
struct PointSetStatistics {
  double minimum = 1e9;
  double maximum = 0;
  double mean = 0;
};

// The bin geometry shared by both lists: 1 / the smaller of the two
// minimum-to-mean ratios, the width of a radial bin in natural-log units
// (ln(outer ratio / inner ratio) / nR) and of an angular bin in degrees
// (360 / nA).
struct ShapeContextScale {
  double inverse_inner_ratio = 0;
  double log_step = 0;
  double angle_step = 0;
};

// Orders points by x, then y.
struct PointLess {
  bool operator()(const ImagePoint& a, const ImagePoint& b) const {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  }
};

// Histogram of each point (nR rows, nA columns), looked up by its
// coordinates in PointLess order.
using ShapeContextTable = std::map<ImagePoint, matrixT<int>, PointLess>;

// Statistics of one list, starting from minimum 1e9, maximum 0; the mean
// divides by n (n - 1).
PointSetStatistics point_set_statistics(const PointList& points);
// The shared scale from both lists' statistics (template first).
ShapeContextScale shape_context_scale(const PointSetStatistics& templ, const PointSetStatistics& test, int nR,
                                      int nA);
// Per point, in list order: atan2 of the summed offsets from every other
// point, in degrees in [0, 360); a point at the centroid gets 0.
std::vector<double> reference_angles(const PointList& points);
// The histogram of every point of one list, given the shared scale and the
// list's own mean distance. Radial bin = trunc(ln(r (inverse inner ratio /
// mean)) / log step), angular bin = trunc(relative angle / angle step),
// where the relative angle lies in (0, 360]; only a bin equal to nR or nA is
// clamped to the last one. Throws "matrixT::operator(): Index out of
// range!" for any other bin outside the histogram, non-finite values
// included (coinciding points, a log step of 0, a bin count of 0).
// The tick, when given, sees the share of rows done after each slice of rows.
ShapeContextTable build_shape_contexts(const PointList& points, int nR, int nA, const ShapeContextScale& scale,
                                       double mean, const StageTick& tick = {});
// Statistics of both lists, the shared scale, then the template table and
// the test table. The lists are not modified. Throws as
// build_shape_contexts does; the tables are then left empty or partial.
// The tick, when given, sees the share of both tables' rows done; when it
// throws, the tables are left as they were.
void compute_shape_contexts(const PointList& templ, const PointList& test, int nR, int nA,
                            ShapeContextTable& templ_table, ShapeContextTable& test_table,
                            const StageTick& tick = {});

namespace shape_context_detail {
// For tests: bin every pair by the exact computation, or keep to the
// portable loops.
extern bool exact_only;
extern bool portable_only;
}  // namespace shape_context_detail

}  // namespace korvane
