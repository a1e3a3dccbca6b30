// Small arithmetic shared by the detector's sources: the smoothing border
// rule and the pieces of the pixel classification.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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

// The threshold as the vector classification compares it: magnitudes there
// are at most kExactDiagonalLimit, and a negative threshold passes every
// magnitude.
inline int32_t small_threshold(int32_t t) { return t < 0 ? -1 : std::min(t, kExactDiagonalLimit + 1); }

// The differences the classification of one row of pixels reads: each
// pointer is at column 0 of its row; index 0 is the row above, 1 the row
// itself, 2 the row below (only the row itself for Dx).
struct DiffRows {
  const int16_t* dx;
  const int16_t* dy[3];
  const int16_t* du[3];
  const int16_t* dd[3];
};

// Pixels per call of classify_small: a block of the rows stays in the
// first-level cache.
inline constexpr int64_t kClassifyBlock = 512;

// The classification of the pixels begin .. begin + count - 1 (count at
// most kClassifyBlock) of a row whose every second difference the
// zero-crossing tests read lies inside its valid range (rows 2 .. H - 3,
// columns 3 .. W - 3), with every difference of the row itself over those
// pixels within +-kExactDiagonalLimit (the neighbours may hold any value).
// t is small_threshold of the threshold; when out_low is not null the
// classification at t_low goes there too. out and out_low point at the
// first pixel's code. Vector code, AVX2 where the processor has it.
void classify_small(const DiffRows& rows, int64_t begin, int64_t count, int32_t t, uint8_t* out, int32_t t_low,
                    uint8_t* out_low);

// True when every value of the four rows over [begin, begin + count) lies
// within +-kExactDiagonalLimit.
bool all_small(const DiffRows& rows, int64_t begin, int64_t count);

// The threshold estimate from the sums of |Dx| of every row, in row order:
// trunc(((sum x 3.0) / width / height) x 1.25), the sum taken pixel by pixel
// in double precision.
int32_t estimate_from_row_sums(const std::vector<int64_t>& row_sums, int64_t w, int64_t h);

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

// The zero-crossing test of the direction code (0 .. 3) at a pixel of a w x
// h picture, on differences read through d(direction, row, column) (0 x,
// 1 y, 2 up, 3 down): the direction's code or 0. Only rows row - 1 .. row +
// 1 inside the picture are read.
template <class D>
uint8_t zero_crossing_at(const D& d, int code, int64_t y, int64_t x, int64_t w, int64_t h) {
  const bool inner_rows = y >= 2 && y <= h - 2;  // the row's own second differences
  const bool inner_next = y + 1 >= 2 && y + 1 <= h - 2;
  switch (code) {
    case 0: {
      auto sd = [&](int64_t c) { return c >= 2 && c <= w - 2 ? d(0, y, c) - d(0, y, c - 1) : 0; };
      return (sd(x + 1) > 0) != (sd(x) > 0) ? 252 : 0;
    }
    case 1: {
      const int32_t here = inner_rows ? d(1, y, x) - d(1, y - 1, x) : 0;
      const int32_t next = inner_next ? d(1, y + 1, x) - d(1, y, x) : 0;
      return (next > 0) != (here > 0) ? 253 : 0;
    }
    case 2: {
      const int32_t here = inner_rows && x >= 2 && x <= w - 2 ? d(2, y, x) - d(2, y - 1, x + 1) : 0;
      const int32_t next = inner_next && x - 1 >= 2 && x - 1 <= w - 2 ? d(2, y + 1, x - 1) - d(2, y, x) : 0;
      return (next > 0) != (here > 0) ? 254 : 0;
    }
    default: {
      const int32_t here = inner_rows && x >= 2 && x <= w - 2 ? d(3, y, x) - d(3, y - 1, x - 1) : 0;
      const int32_t next = inner_next && x + 1 >= 2 && x + 1 <= w - 2 ? d(3, y + 1, x + 1) - d(3, y, x) : 0;
      return (next > 0) != (here > 0) ? 255 : 0;
    }
  }
}

// classify_pixel at the thresholds t and t_low at once, for any pixel, on
// differences read as zero_crossing_at reads them.
template <class D>
void classify_at(const D& d, int64_t y, int64_t x, int32_t t, int32_t t_low, int64_t w, int64_t h, uint8_t& code_t,
                 uint8_t& code_low) {
  uint32_t m;
  const int code = dominant(d(0, y, x), d(1, y, x), d(2, y, x), d(3, y, x), m);
  const bool above = !not_above(m, t), above_low = !not_above(m, t_low);
  code_t = code_low = 0;
  if (!above && !above_low) return;
  const uint8_t crossing = zero_crossing_at(d, code, y, x, w, h);
  code_t = above ? crossing : 0;
  code_low = above_low ? crossing : 0;
}

// Pictures of at least min_pixels pixels trace the hysteresis seeds of
// separate regions in parallel (smaller ones in one pass, where the set-up
// would cost more than it saves), unless one region holds three quarters of
// the seeds. Tests lower the size and lift the region rule to reach the
// parallel path on small pictures; the defaults are (1 << 20, false).
void set_parallel_trace(int64_t min_pixels, bool even_when_one_region_dominates);

// The banded detection of run_edge_detector cuts every parallel chunk of
// rows into bands of this height; 0, the default, makes each chunk one band.
// Tests use thin bands to put band borders everywhere.
void set_detection_band_rows(int64_t rows);

}  // namespace korvane::edge_internal
