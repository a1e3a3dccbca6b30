#include "shape/shape_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/cpu.h"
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

// Rows between two ticks of build_shape_contexts.
constexpr int64_t kTickRows = 256;

// Rows per parallel chunk for loops costing about n operations per row.
int64_t rows_per_chunk(size_t n) { return std::max<int64_t>(1, 8192 / int64_t(n + 1)); }

}  // namespace

namespace {

// Statistics of one or two lists. The distances of a block of rows are
// computed in parallel, each row keeping its own minimum and maximum (exact
// whatever the order) and its distances to the other points in list order;
// the sum then runs over them in list order, i outer and j inner, for the
// two lists side by side, as two independent chains of additions.
void statistics_of(const PointList* const* lists, int count, PointSetStatistics* out) {
  const size_t n = lists[0]->size();
  for (int l = 0; l < count; ++l) out[l] = PointSetStatistics{};
  if (n < 2) return;  // no pair: mean stays 0
  const size_t block_rows = std::max<size_t>(1, (size_t(1) << 17) / n);
  std::vector<double> block(size_t(count) * block_rows * (n - 1));
  std::vector<double> row_min(size_t(count) * n), row_max(size_t(count) * n);
  double sum[2] = {0, 0};
  for (size_t b0 = 0; b0 < n; b0 += block_rows) {
    const size_t b1 = std::min(n, b0 + block_rows);
    const size_t rows = b1 - b0;
    parallel_for(0, int64_t(count * rows), rows_per_chunk(n), [&](int64_t kb, int64_t ke) {
      for (int64_t k = kb; k < ke; ++k) {
        const int l = int(k / int64_t(rows));
        const size_t i = b0 + size_t(k) % rows;
        const PointList& points = *lists[l];
        double* d = block.data() + (size_t(l) * block_rows + (i - b0)) * (n - 1);
        double lo = 1e9, hi = 0;
        for (size_t j = 0, o = 0; j < n; ++j) {
          if (j == i) continue;
          const double v = distance(points[i], points[j]);
          d[o++] = v;
          lo = v < lo ? v : lo;
          hi = v > hi ? v : hi;
        }
        row_min[size_t(l) * n + i] = lo;
        row_max[size_t(l) * n + i] = hi;
      }
    });
    const size_t length = rows * (n - 1);
    const double* d0 = block.data();
    if (count == 2) {
      const double* d1 = block.data() + block_rows * (n - 1);
      double s0 = sum[0], s1 = sum[1];
      for (size_t k = 0; k < length; ++k) {
        s0 = s0 + d0[k];
        s1 = s1 + d1[k];
      }
      sum[0] = s0;
      sum[1] = s1;
    } else {
      double s0 = sum[0];
      for (size_t k = 0; k < length; ++k) s0 = s0 + d0[k];
      sum[0] = s0;
    }
  }
  for (int l = 0; l < count; ++l) {
    PointSetStatistics& stats = out[l];
    for (size_t i = 0; i < n; ++i) {
      if (row_min[size_t(l) * n + i] < stats.minimum) stats.minimum = row_min[size_t(l) * n + i];
      if (row_max[size_t(l) * n + i] > stats.maximum) stats.maximum = row_max[size_t(l) * n + i];
    }
    stats.mean = sum[l] / (static_cast<double>(n) * static_cast<double>(n - 1));
  }
}

}  // namespace

PointSetStatistics point_set_statistics(const PointList& points) {
  const PointList* lists[] = {&points};
  PointSetStatistics stats;
  statistics_of(lists, 1, &stats);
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

namespace {

// The bin of one pair exactly as specified: logarithm, arc tangent and
// truncation, with range checks before any value becomes an integer.
struct ExactBinner {
  int nR, nA;
  double factor, log_step, angle_step;
  double radial_limit, angular_limit;

  int bin(int64_t dx, int64_t dy, double reference) const {
    const double fdx = static_cast<double>(dx);
    const double fdy = static_cast<double>(dy);
    const double r = std::sqrt(fdx * fdx + fdy * fdy);
    // Anything whose truncation lies outside 0 ... nR (non-finite values
    // included) is out of range.
    const double v = std::log(r * factor) / log_step;
    if (!(v > -1.0 && v < radial_limit)) throw kMatrixRangeError;
    int rb = static_cast<int>(v);
    if (rb == nR) rb = nR - 1;

    const double theta = direction_degrees(fdy, fdx);
    const double rel = theta > reference ? theta - reference : 360.0 - (reference - theta);
    const double q = rel / angle_step;
    if (!(q > -1.0 && q < angular_limit)) throw kMatrixRangeError;
    int ab = static_cast<int>(q);
    if (ab == nA) ab = nA - 1;
    if (rb < 0 || rb >= nR || ab < 0 || ab >= nA) throw kMatrixRangeError;
    return rb * nA + ab;
  }
};

// Certified fast binning of many pairs; a pair it cannot certify is marked
// for the exact computation.
//
// Radial bin: the specified value v = ln(sqrt(s) * factor) / log step is,
// in exact arithmetic, an increasing function of the integer squared
// distance s, equal to c at s = S_c = (e^(c log step) / factor)^2. The
// computed v differs from the exact one by a few units in the last place,
// while s a relative 1e-9 away from S_c moves the exact v by 1e-9 / (2 log
// step), far more for every log step the fast path accepts. So s below
// S_c (1 - 1e-9) certainly gives v < c, s above S_c (1 + 1e-9) certainly v
// >= c, and the bin counts the crossings c = 1 ... nR-1 passed; s inside
// any band, or near the range limits v = -1 and v = nR + 1, goes to the
// exact computation.
//
// Angular bin: the direction is computed without the library, by octant
// reduction and the arc tangent series of |w| <= tan(pi / 8), cut after 11
// terms (error below 1e-10 radians, 6e-9 degrees, including rounding). A
// direction within kAngleTolerance degrees of the reference direction (where
// the relative angle jumps), of 0/360 degrees (where the direction wraps)
// or of a bin boundary goes to the exact computation; any other lands in
// the same bin as the exact computation.
constexpr double kRadialBand = 1e-9;
constexpr double kAngleTolerance = 1e-6;
constexpr int kMaxFastRadialBins = 64;
// Squared distances are exact in double while coordinate differences stay
// below 2^26.
constexpr int64_t kMaxFastExtent = int64_t(1) << 25;

struct FastBinner {
  int nR = 0, nA = 0;
  double angle_step = 0;
  double s_low = 0, s_high = 0;  // the certain range of s
  double lo[kMaxFastRadialBins] = {}, hi[kMaxFastRadialBins] = {};
};

// Bins of the pairs (i, j) for j in [0, count): out[j] is the histogram
// index, or -1 where the exact computation decides.
[[gnu::always_inline]] inline void fast_bins_body(const FastBinner& fb, int32_t px, int32_t py, const int32_t* xs,
                                                  const int32_t* ys, int count, double reference, int* out) {
  constexpr double kPi = std::numbers::pi;
  constexpr double kTanPi8 = 0.41421356237309503;  // tan(pi / 8) to double precision
  double s_buf[256];
  int rb_hi[256], rb_lo[256];
  for (int j = 0; j < count; ++j) {
    const double dx = static_cast<double>(px - xs[j]);
    const double dy = static_cast<double>(py - ys[j]);
    s_buf[j] = dx * dx + dy * dy;
    rb_hi[j] = 0;
    rb_lo[j] = 0;
  }
  for (int c = 1; c < fb.nR; ++c) {
    const double l = fb.lo[c], h = fb.hi[c];
    for (int j = 0; j < count; ++j) {
      rb_hi[j] += s_buf[j] >= h ? 1 : 0;
      rb_lo[j] += s_buf[j] > l ? 1 : 0;
    }
  }
  for (int j = 0; j < count; ++j) {
    const double dx = static_cast<double>(px - xs[j]);
    const double dy = static_cast<double>(py - ys[j]);
    const double ax = std::abs(dx), ay = std::abs(dy);
    const double mx = ax > ay ? ax : ay;
    const double mn = ax > ay ? ay : ax;
    const double z = mn / (mx > 0 ? mx : 1.0);
    const bool big = z > kTanPi8;
    const double w = big ? (z - 1.0) / (z + 1.0) : z;
    const double w2 = w * w;
    double poly = 1.0 / 21.0;
    poly = poly * (-w2) + 1.0 / 19.0;
    poly = poly * (-w2) + 1.0 / 17.0;
    poly = poly * (-w2) + 1.0 / 15.0;
    poly = poly * (-w2) + 1.0 / 13.0;
    poly = poly * (-w2) + 1.0 / 11.0;
    poly = poly * (-w2) + 1.0 / 9.0;
    poly = poly * (-w2) + 1.0 / 7.0;
    poly = poly * (-w2) + 1.0 / 5.0;
    poly = poly * (-w2) + 1.0 / 3.0;
    poly = poly * (-w2) + 1.0;
    double a = w * poly + (big ? kPi / 4 : 0.0);
    a = ay > ax ? kPi / 2 - a : a;
    a = dx < 0 ? kPi - a : a;
    a = dy < 0 ? 2 * kPi - a : a;
    const double theta = a * (180.0 / kPi);
    const double rel = theta > reference ? theta - reference : 360.0 - (reference - theta);
    const double q = rel / fb.angle_step;
    const double qc = q > 0 ? (q < fb.nA ? q : 0.0) : 0.0;
    const int ab = static_cast<int>(qc);
    const double frac = qc - ab;
    const double s = s_buf[j];
    const bool angular_sure = q > 0 && q < fb.nA && frac * fb.angle_step > kAngleTolerance &&
                              (1.0 - frac) * fb.angle_step > kAngleTolerance &&
                              std::abs(theta - reference) > kAngleTolerance && theta > kAngleTolerance &&
                              theta < 360.0 - kAngleTolerance;
    const bool radial_sure = s >= fb.s_low && s <= fb.s_high && rb_hi[j] == rb_lo[j];
    out[j] = angular_sure && radial_sure ? rb_hi[j] * fb.nA + ab : -1;
  }
}

void fast_bins_portable(const FastBinner& fb, int32_t px, int32_t py, const int32_t* xs, const int32_t* ys,
                        int count, double reference, int* out) {
  fast_bins_body(fb, px, py, xs, ys, count, reference, out);
}

#if defined(__x86_64__) || defined(__i386__)
// The same computation four pairs at a time, operation for operation.
__attribute__((target("avx2"))) void fast_bins_avx2(const FastBinner& fb, int32_t px, int32_t py, const int32_t* xs,
                                                    const int32_t* ys, int count, double reference, int* out) {
  constexpr double kPi = std::numbers::pi;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d tan_pi8 = _mm256_set1_pd(0.41421356237309503);
  const __m256d ref = _mm256_set1_pd(reference);
  const __m256d step = _mm256_set1_pd(fb.angle_step);
  const __m256d tol = _mm256_set1_pd(kAngleTolerance);
  const __m256d bins_a = _mm256_set1_pd(double(fb.nA));
  const __m256d s_low = _mm256_set1_pd(fb.s_low), s_high = _mm256_set1_pd(fb.s_high);
  const __m256i pack = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
  const __m128i pxv = _mm_set1_epi32(px), pyv = _mm_set1_epi32(py);
  constexpr double kCoeff[] = {1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0,
                               1.0 / 9.0,  1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0,  1.0};
  int j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256d dx = _mm256_cvtepi32_pd(_mm_sub_epi32(pxv, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xs + j))));
    const __m256d dy = _mm256_cvtepi32_pd(_mm_sub_epi32(pyv, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + j))));
    const __m256d s = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
    __m256i rb_hi = _mm256_setzero_si256(), rb_lo = _mm256_setzero_si256();
    for (int c = 1; c < fb.nR; ++c) {
      rb_hi = _mm256_sub_epi64(rb_hi, _mm256_castpd_si256(_mm256_cmp_pd(s, _mm256_set1_pd(fb.hi[c]), _CMP_GE_OQ)));
      rb_lo = _mm256_sub_epi64(rb_lo, _mm256_castpd_si256(_mm256_cmp_pd(s, _mm256_set1_pd(fb.lo[c]), _CMP_GT_OQ)));
    }
    const __m256d ax = _mm256_andnot_pd(sign, dx), ay = _mm256_andnot_pd(sign, dy);
    const __m256d mx = _mm256_max_pd(ax, ay), mn = _mm256_min_pd(ax, ay);
    const __m256d z = _mm256_div_pd(mn, _mm256_max_pd(mx, one));
    const __m256d big = _mm256_cmp_pd(z, tan_pi8, _CMP_GT_OQ);
    const __m256d w = _mm256_blendv_pd(z, _mm256_div_pd(_mm256_sub_pd(z, one), _mm256_add_pd(z, one)), big);
    const __m256d neg_w2 = _mm256_xor_pd(_mm256_mul_pd(w, w), sign);
    __m256d poly = _mm256_set1_pd(kCoeff[0]);
    for (int k = 1; k < 11; ++k) poly = _mm256_add_pd(_mm256_mul_pd(poly, neg_w2), _mm256_set1_pd(kCoeff[k]));
    __m256d a = _mm256_add_pd(_mm256_mul_pd(w, poly), _mm256_and_pd(big, _mm256_set1_pd(kPi / 4)));
    a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(kPi / 2), a), _mm256_cmp_pd(ay, ax, _CMP_GT_OQ));
    a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(kPi), a), _mm256_cmp_pd(dx, _mm256_setzero_pd(), _CMP_LT_OQ));
    a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(2 * kPi), a),
                         _mm256_cmp_pd(dy, _mm256_setzero_pd(), _CMP_LT_OQ));
    const __m256d theta = _mm256_mul_pd(a, _mm256_set1_pd(180.0 / kPi));
    const __m256d above = _mm256_cmp_pd(theta, ref, _CMP_GT_OQ);
    const __m256d rel = _mm256_blendv_pd(_mm256_sub_pd(_mm256_set1_pd(360.0), _mm256_sub_pd(ref, theta)),
                                         _mm256_sub_pd(theta, ref), above);
    const __m256d q = _mm256_div_pd(rel, step);
    const __m256d q_in = _mm256_and_pd(_mm256_cmp_pd(q, _mm256_setzero_pd(), _CMP_GT_OQ),
                                       _mm256_cmp_pd(q, bins_a, _CMP_LT_OQ));
    const __m256d qc = _mm256_and_pd(q_in, q);
    const __m128i ab = _mm256_cvttpd_epi32(qc);
    const __m256d frac = _mm256_sub_pd(qc, _mm256_cvtepi32_pd(ab));
    __m256d sure = q_in;
    sure = _mm256_and_pd(sure, _mm256_cmp_pd(_mm256_mul_pd(frac, step), tol, _CMP_GT_OQ));
    sure = _mm256_and_pd(sure, _mm256_cmp_pd(_mm256_mul_pd(_mm256_sub_pd(one, frac), step), tol, _CMP_GT_OQ));
    sure = _mm256_and_pd(sure, _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(theta, ref)), tol, _CMP_GT_OQ));
    sure = _mm256_and_pd(sure, _mm256_cmp_pd(theta, tol, _CMP_GT_OQ));
    sure = _mm256_and_pd(sure, _mm256_cmp_pd(theta, _mm256_set1_pd(360.0 - kAngleTolerance), _CMP_LT_OQ));
    sure = _mm256_and_pd(sure, _mm256_cmp_pd(s, s_low, _CMP_GE_OQ));
    sure = _mm256_and_pd(sure, _mm256_cmp_pd(s, s_high, _CMP_LE_OQ));
    sure = _mm256_and_pd(sure, _mm256_castsi256_pd(_mm256_cmpeq_epi64(rb_hi, rb_lo)));
    const __m128i rb = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(rb_hi, pack));
    const __m128i sure32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(sure), pack));
    const __m128i index = _mm_add_epi32(_mm_mullo_epi32(rb, _mm_set1_epi32(fb.nA)), ab);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_blendv_epi8(_mm_set1_epi32(-1), index, sure32));
  }
  if (j < count) fast_bins_body(fb, px, py, xs + j, ys + j, count - j, reference, out + j);
}
#endif

constexpr int kPairBlock = 256;

}  // namespace

namespace shape_context_detail {
bool exact_only = false;
bool portable_only = false;
}  // namespace shape_context_detail

ShapeContextTable build_shape_contexts(const PointList& points, int nR, int nA, const ShapeContextScale& scale,
                                       double mean, const StageTick& tick) {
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
  ExactBinner exact{nR, nA, radial_ok ? scale.inverse_inner_ratio / mean : 0.0, scale.log_step, scale.angle_step,
                    nR + 1.0, nA + 1.0};

  // The fast path needs ordinary scale values and coordinates whose squared
  // differences are exact.
  FastBinner fb;
  bool fast = radial_ok && angular_ok && !shape_context_detail::exact_only && nR <= kMaxFastRadialBins &&
              std::isfinite(exact.factor) && exact.factor > 0 && scale.log_step >= 1e-6 && scale.log_step <= 1e3 &&
              scale.angle_step > 4 * kAngleTolerance;
  std::vector<int32_t> xs(n), ys(n);
  if (fast && n > 0) {
    int64_t min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
    for (size_t j = 0; j < n; ++j) {
      xs[j] = points[j].x;
      ys[j] = points[j].y;
      min_x = std::min<int64_t>(min_x, xs[j]);
      max_x = std::max<int64_t>(max_x, xs[j]);
      min_y = std::min<int64_t>(min_y, ys[j]);
      max_y = std::max<int64_t>(max_y, ys[j]);
    }
    fast = max_x - min_x < kMaxFastExtent && max_y - min_y < kMaxFastExtent;
  }
  if (fast) {
    fb.nR = nR;
    fb.nA = nA;
    fb.angle_step = scale.angle_step;
    auto crossing = [&](double c) {
      const double root = std::exp(c * scale.log_step) / exact.factor;
      return root * root;
    };
    for (int c = 1; c < nR; ++c) {
      const double sc = crossing(c);
      fb.lo[c] = sc * (1 - kRadialBand);
      fb.hi[c] = sc * (1 + kRadialBand);
    }
    fb.s_low = std::max(crossing(-1.0) * (1 + kRadialBand), 1.0);  // s = 0 (coinciding points) is exact
    fb.s_high = crossing(nR + 1.0) * (1 - kRadialBand);
    fast = std::isfinite(fb.s_low) && std::isfinite(fb.s_high) && fb.s_low < fb.s_high;
    for (int c = 1; c < nR && fast; ++c) fast = std::isfinite(fb.lo[c]) && std::isfinite(fb.hi[c]);
  }
  const bool wide = cpu_has_avx2() && !shape_context_detail::portable_only;

  // Rows are independent, so they may run in slices one after another; the
  // tick is called between slices, on this thread.
  const int64_t rows = static_cast<int64_t>(n);
  const int64_t slice = tick ? kTickRows : rows;
  for (int64_t sb = 0; sb < rows; sb += slice) {
    const int64_t se = std::min(rows, sb + slice);
    parallel_for(sb, se, rows_per_chunk(n), [&](int64_t ib, int64_t ie) {
      int code[kPairBlock];
      for (int64_t i = ib; i < ie; ++i) {
        int* hist = counts.data() + i * bins;
        const ImagePoint& p = points[i];
        const double reference = ref[i];
        if (!fast) {
          for (size_t j = 0; j < n; ++j) {
            if (j == size_t(i)) continue;
            if (!radial_ok || !angular_ok) throw kMatrixRangeError;
            ++hist[exact.bin(int64_t(p.x) - points[j].x, int64_t(p.y) - points[j].y, reference)];
          }
          continue;
        }
        for (size_t j0 = 0; j0 < n; j0 += kPairBlock) {
          const int count = static_cast<int>(std::min<size_t>(kPairBlock, n - j0));
          if (wide) {
  #if defined(__x86_64__) || defined(__i386__)
            fast_bins_avx2(fb, p.x, p.y, xs.data() + j0, ys.data() + j0, count, reference, code);
  #endif
          } else {
            fast_bins_portable(fb, p.x, p.y, xs.data() + j0, ys.data() + j0, count, reference, code);
          }
          // In list order, so that the first pair out of range is the one
          // reported.
          for (int k = 0; k < count; ++k) {
            const size_t j = j0 + k;
            if (j == size_t(i)) continue;
            const int b = code[k] >= 0 ? code[k]
                                       : exact.bin(int64_t(p.x) - points[j].x, int64_t(p.y) - points[j].y, reference);
            ++hist[b];
          }
        }
      }
    });
    if (tick) tick(double(se) / double(rows));
  }

  ShapeContextTable table;
  for (size_t i = 0; i < n; ++i) {
    matrixT<int> hist(static_cast<uint32_t>(nR), static_cast<uint32_t>(nA));
    for (int r = 0; r < nR; ++r) std::copy_n(counts.data() + i * bins + size_t(r) * nA, nA, hist.row_data(r));
    table[points[i]] = hist;
  }
  return table;
}

void compute_shape_contexts(const PointList& templ, const PointList& test, int nR, int nA,
                            ShapeContextTable& templ_table, ShapeContextTable& test_table, const StageTick& tick) {
  PointSetStatistics templ_stats, test_stats;
  if (templ.size() == test.size()) {
    const PointList* lists[] = {&templ, &test};
    PointSetStatistics both[2];
    statistics_of(lists, 2, both);
    templ_stats = both[0];
    test_stats = both[1];
  } else {
    templ_stats = point_set_statistics(templ);
    test_stats = point_set_statistics(test);
  }
  const ShapeContextScale scale = shape_context_scale(templ_stats, test_stats, nR, nA);
  StageTick templ_tick, test_tick;
  if (tick) {
    const double total = double(templ.size()) + double(test.size());
    const double templ_share = total > 0 ? double(templ.size()) / total : 0;
    templ_tick = [&tick, templ_share](double done) { tick(done * templ_share); };
    test_tick = [&tick, templ_share](double done) { tick(templ_share + done * (1 - templ_share)); };
  }
  ShapeContextTable templ_result = build_shape_contexts(templ, nR, nA, scale, templ_stats.mean, templ_tick);
  ShapeContextTable test_result = build_shape_contexts(test, nR, nA, scale, test_stats.mean, test_tick);
  if (tick) tick(1);
  templ_table = std::move(templ_result);
  test_table = std::move(test_result);
}

}  // namespace korvane
