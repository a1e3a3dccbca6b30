#include "shape/shape_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "core/parallel.h"

namespace korvane {
namespace {

// Euclidean distance of two integer points; the squares are exact in double.
double distance(const ImagePoint& a, const ImagePoint& b) {
  const double dx = static_cast<double>(int64_t(a.x) - b.x);
  const double dy = static_cast<double>(int64_t(a.y) - b.y);
  return std::sqrt(dx * dx + dy * dy);
}

// Degrees in [0, 360) of the direction (dx, dy).
double direction_degrees(double dy, double dx) {
  double angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
  if (angle < 0) angle += 360.0;
  return angle;
}

// Rows per parallel chunk for loops costing about n operations per row.
int64_t rows_per_chunk(size_t n) { return std::max<int64_t>(1, 8192 / int64_t(n + 1)); }

}  // namespace

PointSetStatistics point_set_statistics(const PointList& points) {
  PointSetStatistics stats;
  const size_t n = points.size();
  if (n < 2) return stats;  // no pair: mean stays 0

  // The distances of each row are computed in parallel, a block of rows at a
  // time; the sum runs over them in list order, i outer and j inner.
  const size_t block_rows = std::max<size_t>(1, (size_t(1) << 18) / n);
  std::vector<double> block(block_rows * n);
  double sum = 0;
  for (size_t b0 = 0; b0 < n; b0 += block_rows) {
    const size_t b1 = std::min(n, b0 + block_rows);
    parallel_for(b0, b1, rows_per_chunk(n), [&](int64_t ib, int64_t ie) {
      for (int64_t i = ib; i < ie; ++i) {
        double* out = block.data() + (i - b0) * n;
        for (size_t j = 0; j < n; ++j) out[j] = distance(points[i], points[j]);
      }
    });
    for (size_t i = b0; i < b1; ++i) {
      const double* d = block.data() + (i - b0) * n;
      for (size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        if (d[j] < stats.minimum) stats.minimum = d[j];
        if (d[j] > stats.maximum) stats.maximum = d[j];
        sum = sum + d[j];
      }
    }
  }
  stats.mean = sum / (static_cast<double>(n) * static_cast<double>(n - 1));
  return stats;
}

ShapeContextScale shape_context_scale(const PointSetStatistics& templ, const PointSetStatistics& test, int nR,
                                      int nA) {
  ShapeContextScale scale;
  scale.angle_step = nA > 0 ? 360.0 / nA : 0.0;
  // A list without a pair of points (mean 0 and maximum 0) has no
  // normalised distance and contributes nothing to the radial edges.
  double inner = std::numeric_limits<double>::infinity();
  double outer = -std::numeric_limits<double>::infinity();
  bool degenerate = false;
  for (const PointSetStatistics* s : {&templ, &test}) {
    if (s->mean > 0) {
      inner = std::min(inner, s->minimum / s->mean);
      outer = std::max(outer, s->maximum / s->mean);
    } else if (s->maximum > 0 || s->minimum == 0) {
      degenerate = true;  // pairs exist, but every one at distance 0
    }
  }
  if (degenerate || !(inner <= outer) || nR <= 0) return scale;  // no valid radial bin
  // A zero inner ratio (two coinciding points) makes every bin value
  // non-finite, which the binning reports as out of range.
  scale.inverse_inner_ratio = inner > 0 ? 1.0 / inner : std::numeric_limits<double>::infinity();
  scale.log_step = std::log(outer * scale.inverse_inner_ratio) / nR;
  return scale;
}

std::vector<double> reference_angles(const PointList& points) {
  const int64_t n = static_cast<int64_t>(points.size());
  int64_t total_x = 0;
  int64_t total_y = 0;
  for (const ImagePoint& p : points) {
    total_x += p.x;
    total_y += p.y;
  }
  // The sum over j != i of (p_i - p_j) is n p_i minus the coordinate total.
  std::vector<double> angles(points.size());
  for (int64_t i = 0; i < n; ++i) {
    const double sx = static_cast<double>(n * points[i].x - total_x);
    const double sy = static_cast<double>(n * points[i].y - total_y);
    angles[i] = direction_degrees(sy, sx);
  }
  return angles;
}

ShapeContextTable build_shape_contexts(const PointList& points, int nR, int nA, const ShapeContextScale& scale,
                                       double mean) {
  // A negative bin count can make no histogram at all.
  if (nR < 0 || nA < 0) throw kMatrixRangeError;
  const size_t n = points.size();
  const std::vector<double> ref = reference_angles(points);
  const size_t bins = size_t(nR) * size_t(nA);
  std::vector<int> counts(n * bins, 0);

  // Bin values that cannot be computed (no spread of distances, no mean, no
  // angular bin) are out of range for every pair.
  const bool radial_ok = scale.log_step != 0 && std::isfinite(mean) && mean > 0 && nR > 0;
  const bool angular_ok = scale.angle_step > 0 && nA > 0;
  const double factor = radial_ok ? scale.inverse_inner_ratio / mean : 0.0;
  const double radial_limit = nR + 1.0;
  const double angular_limit = nA + 1.0;

  parallel_for(0, static_cast<int64_t>(n), rows_per_chunk(n), [&](int64_t ib, int64_t ie) {
    for (int64_t i = ib; i < ie; ++i) {
      int* hist = counts.data() + i * bins;
      const ImagePoint& p = points[i];
      const double reference = ref[i];
      for (size_t j = 0; j < n; ++j) {
        if (j == size_t(i)) continue;
        if (!radial_ok || !angular_ok) throw kMatrixRangeError;
        const int64_t dx = int64_t(p.x) - points[j].x;
        const int64_t dy = int64_t(p.y) - points[j].y;
        const double fdx = static_cast<double>(dx);
        const double fdy = static_cast<double>(dy);
        const double r = std::sqrt(fdx * fdx + fdy * fdy);
        // The value is checked before it becomes an integer: anything whose
        // truncation lies outside 0 ... nR (non-finite values included) is
        // out of range.
        const double v = std::log(r * factor) / scale.log_step;
        if (!(v > -1.0 && v < radial_limit)) throw kMatrixRangeError;
        int rb = static_cast<int>(v);
        if (rb == nR) rb = nR - 1;

        const double theta = direction_degrees(fdy, fdx);
        const double rel = theta > reference ? theta - reference : 360.0 - (reference - theta);
        const double q = rel / scale.angle_step;
        if (!(q > -1.0 && q < angular_limit)) throw kMatrixRangeError;
        int ab = static_cast<int>(q);
        if (ab == nA) ab = nA - 1;
        if (rb < 0 || rb >= nR || ab < 0 || ab >= nA) throw kMatrixRangeError;
        ++hist[size_t(rb) * nA + ab];
      }
    }
  });

  ShapeContextTable table;
  for (size_t i = 0; i < n; ++i) {
    matrixT<int> hist(static_cast<uint32_t>(nR), static_cast<uint32_t>(nA));
    for (int r = 0; r < nR; ++r) std::copy_n(counts.data() + i * bins + size_t(r) * nA, nA, hist.row_data(r));
    table[points[i]] = hist;
  }
  return table;
}

void compute_shape_contexts(const PointList& templ, const PointList& test, int nR, int nA,
                            ShapeContextTable& templ_table, ShapeContextTable& test_table) {
  const PointSetStatistics templ_stats = point_set_statistics(templ);
  const PointSetStatistics test_stats = point_set_statistics(test);
  const ShapeContextScale scale = shape_context_scale(templ_stats, test_stats, nR, nA);
  ShapeContextTable templ_result = build_shape_contexts(templ, nR, nA, scale, templ_stats.mean);
  ShapeContextTable test_result = build_shape_contexts(test, nR, nA, scale, test_stats.mean);
  templ_table = std::move(templ_result);
  test_table = std::move(test_result);
}

}  // namespace korvane
