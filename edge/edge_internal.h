// Small arithmetic shared by the detector's sources: the smoothing border
// rule and the pieces of the pixel classification.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace korvane::edge_internal {

// 1 / 1.414 (deliberately not 1 / sqrt(2)): the scale of the diagonal
// magnitudes.
inline const double kDiagonalScale = 1.0 / 1.414;

// Border rule of the smoothing along an axis of length n: coordinates below
// 0 reflect about the first pixel without repeating it (-1 -> 1), those at or
// beyond n reflect about the last pixel repeating it (n -> n - 1). The rule is
// applied again until the coordinate is inside, which folds any coordinate
// with period 2n - 1; an axis of one pixel maps everything to 0.
inline int64_t reflect(int64_t k, int64_t n) {
  if (k >= 0 && k < n) return k;
  if (n <= 1) return 0;
  const int64_t period = 2 * n - 1;
  int64_t j = k % period;
  if (j < 0) j += period;
  return j < n ? j : period - j;
}

// Wrapping 32-bit difference: the second differences of arbitrary rasters
// must not overflow; on real pictures the values are far from the limits.
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline uint32_t magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// Truncated |v| / 1.414 as the classification defines it.
inline uint32_t diagonal_magnitude(int32_t v) {
  return static_cast<uint32_t>(std::fabs(static_cast<double>(v)) * kDiagonalScale);
}

// Up to this magnitude the diagonal magnitude is exactly
// (|v| x 11587) >> 14, in 32-bit integers (the tests check every value).
// Differences of a smoothed 8-bit picture stay within +-255.
inline constexpr int32_t kExactDiagonalLimit = 1898;

inline int32_t diagonal_magnitude_small(int32_t magnitude) { return (magnitude * 11587) >> 14; }

// Rows per parallel chunk so that each chunk holds a reasonable amount of
// work even on narrow pictures.
inline int64_t rows_per_chunk(int32_t width, int64_t pixels = 16384) {
  return std::max<int64_t>(1, pixels / std::max<int32_t>(width, 1));
}

// Dominant direction (0 x, 1 y, 2 up, 3 down) and its magnitude; ties keep
// the earlier direction.
inline int dominant(int32_t dx, int32_t dy, int32_t du, int32_t dd, uint32_t& m) {
  int code = 0;
  m = magnitude(dx);
  const uint32_t ay = magnitude(dy);
  const uint32_t au = diagonal_magnitude(du);
  const uint32_t ad = diagonal_magnitude(dd);
  if (ay > m) {
    code = 1;
    m = ay;
  }
  if (au > m) {
    code = 2;
    m = au;
  }
  if (ad > m) {
    code = 3;
    m = ad;
  }
  return code;
}

// m <= t, for a magnitude that may exceed the signed range of t.
inline bool not_above(uint32_t m, int32_t t) { return t >= 0 && m <= static_cast<uint32_t>(t); }

// Pictures of at least min_pixels pixels trace the hysteresis seeds of
// separate regions in parallel (smaller ones in one pass, where the set-up
// would cost more than it saves), unless one region holds three quarters of
// the seeds. Tests lower the size and lift the region rule to reach the
// parallel path on small pictures; the defaults are (1 << 20, false).
void set_parallel_trace(int64_t min_pixels, bool even_when_one_region_dominates);

}  // namespace korvane::edge_internal
