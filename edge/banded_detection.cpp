// The detection of the edge command in one pass over bands of rows.
//
// image_detect computes the smoothed picture and four difference rasters of
// 32 and 16 bits a pixel, each in a pass over the whole picture, before the
// classification reads them back. Here every band of rows is smoothed,
// differentiated and classified on a few rows of scratch that stay in
// cache: a band needs the smoothed rows from two above it to one below it
// and the differences from one above to one below, which it computes itself
// (the rows shared with its neighbours are computed twice). Only the byte
// maps and the two differences the alignment reads reach memory. Every
// value is a function of the picture alone, computed in the same integer
// arithmetic as image_detect, so the result is image_detect's at any thread
// count and any band height.
//
// The smoothed values lie in 0 .. 255: the smoothing divides the sum of
// k[i] x k[j] x (an 8-bit value) over the n x n neighbourhood, with
// non-negative weights, by (the sum of the weights)^2, and that sum is at
// most 255 times the divisor. Each difference therefore lies within +-255
// and is held in 16 bits, and the vector classification needs no range
// check (the pass refuses a kernel with a negative weight).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "edge/edge_detector.h"
#include "edge/edge_internal.h"

namespace korvane {

using namespace edge_internal;

namespace {

// The kernel as the row smoothing uses it.
struct Taps {
  const int32_t* k;
  int64_t n;
  int64_t r;
  bool symmetric;  // k[j] == k[n - 1 - j]: pairs of rows (columns) share one multiplication
};

// col[x] = sum over j of k[j] x rows[j][x]: the vertical taps of one output
// row over its n source rows.
template <class Acc>
__attribute__((always_inline)) inline void vertical_taps(const uint8_t* const* rows, const Taps& t, Acc* __restrict col, int64_t w) {
  const uint8_t* mid = rows[t.r];
  const Acc kr = static_cast<Acc>(t.k[t.r]);
  for (int64_t x = 0; x < w; ++x) col[x] = kr * static_cast<Acc>(mid[x]);
  for (int64_t j = 0; j < t.n; ++j) {
    if (j == t.r || (t.symmetric && j > t.r)) continue;
    const uint8_t* a = rows[j];
    const Acc kj = static_cast<Acc>(t.k[j]);
    if (t.symmetric) {
      const uint8_t* b = rows[t.n - 1 - j];
      for (int64_t x = 0; x < w; ++x) col[x] += kj * static_cast<Acc>(a[x] + b[x]);
    } else {
      for (int64_t x = 0; x < w; ++x) col[x] += kj * static_cast<Acc>(a[x]);
    }
  }
}

// out[x] = sum over j of k[j] x pad[x + j]: the horizontal taps, pad
// holding the column sums with r reflected values on each side.
template <class Acc>
__attribute__((always_inline)) inline void horizontal_taps(const Acc* __restrict pad, const Taps& t, Acc* __restrict out, int64_t w) {
  const Acc kr = static_cast<Acc>(t.k[t.r]);
  const Acc* p = pad + t.r;
  for (int64_t x = 0; x < w; ++x) out[x] = kr * p[x];
  for (int64_t j = 0; j < t.n; ++j) {
    if (j == t.r || (t.symmetric && j > t.r)) continue;
    const Acc kj = static_cast<Acc>(t.k[j]);
    const Acc* a = pad + j;
    if (t.symmetric) {
      const Acc* b = pad + (t.n - 1 - j);
      for (int64_t x = 0; x < w; ++x) out[x] += kj * (a[x] + b[x]);
    } else {
      for (int64_t x = 0; x < w; ++x) out[x] += kj * a[x];
    }
  }
}

// The taps of a symmetric kernel of radius R known when compiling: all of
// them in one pass, the sum held in a register.
template <int R>
__attribute__((always_inline)) inline void vertical_symmetric(const uint8_t* const* rows, const int32_t* k,
                                                              int32_t* __restrict col, int64_t w) {
  const uint8_t* src[2 * R + 1];
  int32_t kk[R + 1];
  for (int j = 0; j <= 2 * R; ++j) src[j] = rows[j];
  for (int j = 0; j <= R; ++j) kk[j] = k[j];
  for (int64_t x = 0; x < w; ++x) {
    int32_t sum = kk[R] * static_cast<int32_t>(src[R][x]);
    for (int j = 0; j < R; ++j) sum += kk[j] * static_cast<int32_t>(src[j][x] + src[2 * R - j][x]);
    col[x] = sum;
  }
}

template <int R>
__attribute__((always_inline)) inline void horizontal_symmetric(const int32_t* __restrict pad, const int32_t* k,
                                                                int32_t* __restrict out, int64_t w) {
  int32_t kk[R + 1];
  for (int j = 0; j <= R; ++j) kk[j] = k[j];
  for (int64_t x = 0; x < w; ++x) {
    int32_t sum = kk[R] * pad[x + R];
    for (int j = 0; j < R; ++j) sum += kk[j] * (pad[x + j] + pad[x + 2 * R - j]);
    out[x] = sum;
  }
}

// The 32-bit loops, compiled for AVX2 as well and chosen at run time; the
// kernels of sigma up to about 1.4 x 8 have their own unrolled loops.
__attribute__((target_clones("avx2", "default"))) void vertical_taps_32(const uint8_t* const* rows, const Taps& t,
                                                                         int32_t* __restrict col, int64_t w) {
  if (t.symmetric) {
    switch (t.r) {
      case 1: return vertical_symmetric<1>(rows, t.k, col, w);
      case 2: return vertical_symmetric<2>(rows, t.k, col, w);
      case 3: return vertical_symmetric<3>(rows, t.k, col, w);
      case 4: return vertical_symmetric<4>(rows, t.k, col, w);
      case 5: return vertical_symmetric<5>(rows, t.k, col, w);
      case 6: return vertical_symmetric<6>(rows, t.k, col, w);
      case 7: return vertical_symmetric<7>(rows, t.k, col, w);
      case 8: return vertical_symmetric<8>(rows, t.k, col, w);
      default: break;
    }
  }
  vertical_taps<int32_t>(rows, t, col, w);
}

__attribute__((target_clones("avx2", "default"))) void horizontal_taps_32(const int32_t* __restrict pad,
                                                                           const Taps& t, int32_t* __restrict out,
                                                                           int64_t w) {
  if (t.symmetric) {
    switch (t.r) {
      case 1: return horizontal_symmetric<1>(pad, t.k, out, w);
      case 2: return horizontal_symmetric<2>(pad, t.k, out, w);
      case 3: return horizontal_symmetric<3>(pad, t.k, out, w);
      case 4: return horizontal_symmetric<4>(pad, t.k, out, w);
      case 5: return horizontal_symmetric<5>(pad, t.k, out, w);
      case 6: return horizontal_symmetric<6>(pad, t.k, out, w);
      case 7: return horizontal_symmetric<7>(pad, t.k, out, w);
      case 8: return horizontal_symmetric<8>(pad, t.k, out, w);
      default: break;
    }
  }
  horizontal_taps<int32_t>(pad, t, out, w);
}

// The division by the norm, trunc(sum / norm) for 0 <= sum <= 255 x norm
// < 2^31. A single-precision product with the reciprocal is within 1e-4
// of the quotient (at most 256), so its truncation q is the quotient or a
// neighbour; the remainder sum - q x norm, which lies in (-norm, 2 norm) and
// is computed in 32-bit arithmetic that may wrap in between, says which.
__attribute__((target_clones("avx2", "default"))) void divide_32(const int32_t* __restrict sums, int32_t norm,
                                                                  float reciprocal, int16_t* __restrict out,
                                                                  int64_t w) {
  for (int64_t x = 0; x < w; ++x) {
    const int32_t s = sums[x];
    const int32_t q = static_cast<int32_t>(static_cast<float>(s) * reciprocal);
    const int32_t rest =
        static_cast<int32_t>(static_cast<uint32_t>(s) - static_cast<uint32_t>(q) * static_cast<uint32_t>(norm));
    out[x] = static_cast<int16_t>(q + (rest >= norm ? 1 : 0) - (rest < 0 ? 1 : 0));
  }
}

void divide_64(const int64_t* sums, int64_t norm, int16_t* out, int64_t w) {
  for (int64_t x = 0; x < w; ++x) out[x] = static_cast<int16_t>(sums[x] / norm);
}

// The four differences of row k from its smoothed rows above (sm), itself
// (s0) and below (sp), each already clamped to the picture.
__attribute__((target_clones("avx2", "default"))) void difference_row(
    const int16_t* __restrict sm, const int16_t* __restrict s0, const int16_t* __restrict sp,
    int16_t* __restrict dx, int16_t* __restrict dy, int16_t* __restrict du, int16_t* __restrict dd, int64_t w) {
  auto border = [&](int64_t x) {
    const int64_t xp = std::min(x + 1, w - 1);
    const int64_t xm = std::max<int64_t>(x - 1, 0);
    dx[x] = static_cast<int16_t>(s0[xp] - s0[xm]);
    dy[x] = static_cast<int16_t>(sp[x] - sm[x]);
    du[x] = static_cast<int16_t>(sp[xm] - sm[xp]);
    dd[x] = static_cast<int16_t>(sp[xp] - sm[xm]);
  };
  border(0);
  if (w > 1) border(w - 1);
  for (int64_t x = 1; x < w - 1; ++x) {
    dx[x] = static_cast<int16_t>(s0[x + 1] - s0[x - 1]);
    dy[x] = static_cast<int16_t>(sp[x] - sm[x]);
    du[x] = static_cast<int16_t>(sp[x - 1] - sm[x + 1]);
    dd[x] = static_cast<int16_t>(sp[x + 1] - sm[x - 1]);
  }
}

// Sum of |Dx| over a row from its smoothed values.
__attribute__((target_clones("avx2", "default"))) int64_t dx_magnitude_sum(const int16_t* __restrict s, int64_t w) {
  if (w < 2) return 0;
  int64_t sum = std::abs(s[1] - s[0]) + std::abs(s[w - 1] - s[w - 2]);
  if (w == 2) return sum;  // one pair, counted for both columns
  int32_t part = 0;        // at most 255 x 4096 per stretch
  for (int64_t x0 = 1; x0 < w - 1; x0 += 4096) {
    const int64_t x1 = std::min(w - 1, x0 + 4096);
    part = 0;
    for (int64_t x = x0; x < x1; ++x) part += std::abs(s[x + 1] - s[x - 1]);
    sum += part;
  }
  return sum;
}

// Rows per band when tests ask for thin bands, else 0.
int64_t g_band_rows = 0;

// Scratch rows of one parallel chunk.
template <class Acc>
struct BandScratch {
  Raster<int16_t> rows;  // 3 smoothed rows, then 3 x 4 difference rows
  Raster<Acc> sums;      // the padded column sums, then the row sums
  std::vector<const uint8_t*> sources;
};

}  // namespace

void edge_internal::set_detection_band_rows(int64_t rows) { g_band_rows = rows; }

const Raster<uint8_t>& EdgeDetector::detect(double sigma, int32_t& threshold, bool with_low_marks) {
  if (width < 0 || height < 0 ||
      image.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    throw std::invalid_argument("The picture's size does not match its pixels.");
  }
  refuse_kernel_beyond_picture(sigma);
  make_kernel(sigma);  // validates sigma before anything changes
  const size_t size = image.size();
  // Only what the banded pass writes is kept; a raster of an earlier
  // step-by-step detection is given back.
  Raster<int32_t>().swap(smoothed);
  Raster<int16_t>().swap(diff_up);
  Raster<int16_t>().swap(diff_down);
  if (threshold == 0) threshold = estimate_from_row_sums(dx_row_sums(), width, height);
  edge_map_hi.clear();
  edge_map.resize(size);
  diff_x.resize(size);
  diff_y.resize(size);
  low_marks_ready_ = false;
  if (size == 0) return edge_map;
  if (with_low_marks) {
    const int32_t low = threshold / 3;
    detect_in_bands(edge_map.data(), threshold, prepare_trace_marks(), width + 2 * kTraceFrame, low, diff_x.data(),
                    diff_y.data());
    low_marks_ready_ = true;
    low_marks_threshold_ = low;
  } else {
    detect_in_bands(edge_map.data(), threshold, nullptr, 0, 0, diff_x.data(), diff_y.data());
  }
  return edge_map;
}

namespace {

// Whether the smoothing's sums fit 32 bits, as image_smooth decides.
bool sums_fit_32(const std::vector<int32_t>& kernel) {
  int64_t sum = 0;
  for (int32_t k : kernel) sum += std::abs(static_cast<int64_t>(k));
  return 255.0 * static_cast<double>(sum) * static_cast<double>(sum) <=
         static_cast<double>(std::numeric_limits<int32_t>::max());
}

}  // namespace

void EdgeDetector::detect_in_bands(uint8_t* out, int32_t threshold, uint8_t* out_low, int64_t stride_low, int32_t low,
                                   int16_t* dx, int16_t* dy) const {
  if (sums_fit_32(kernel)) {
    detect_in_bands_with<int32_t>(out, threshold, out_low, stride_low, low, dx, dy, nullptr);
  } else {
    detect_in_bands_with<int64_t>(out, threshold, out_low, stride_low, low, dx, dy, nullptr);
  }
}

std::vector<int64_t> EdgeDetector::dx_row_sums() const {
  std::vector<int64_t> sums(static_cast<size_t>(std::max(height, 0)));
  if (sums_fit_32(kernel)) {
    detect_in_bands_with<int32_t>(nullptr, 0, nullptr, 0, 0, nullptr, nullptr, sums.data());
  } else {
    detect_in_bands_with<int64_t>(nullptr, 0, nullptr, 0, 0, nullptr, nullptr, sums.data());
  }
  return sums;
}

template <class Acc>
void EdgeDetector::detect_in_bands_with(uint8_t* out, int32_t threshold, uint8_t* out_low, int64_t stride_low,
                                        int32_t low, int16_t* dx_out, int16_t* dy_out, int64_t* row_sums) const {
  const int64_t w = width;
  const int64_t h = height;
  if (w <= 0 || h <= 0) return;
  if (image.size() != static_cast<size_t>(w * h)) throw std::logic_error("EdgeDetector: there is no picture.");
  const int64_t n = static_cast<int64_t>(kernel.size());
  if (n == 0 || n % 2 == 0) throw std::logic_error("EdgeDetector: no kernel to smooth with.");
  // Non-negative weights keep every smoothed value within 0 .. 255 (see
  // the top of this file); make_kernel's weights always are.
  for (int32_t k : kernel) {
    if (k < 0) throw std::logic_error("EdgeDetector: the kernel has a negative weight.");
  }
  Taps taps{kernel.data(), n, n / 2, true};
  for (int64_t j = 0; j < taps.r; ++j) taps.symmetric = taps.symmetric && kernel[j] == kernel[n - 1 - j];
  const Acc norm = sizeof(Acc) == 4 ? static_cast<Acc>(kernel_norm) : static_cast<Acc>(kernel_norm_wide);
  if (norm <= 0) throw std::logic_error("EdgeDetector: no kernel to smooth with.");
  const float reciprocal = static_cast<float>(1.0 / static_cast<double>(norm));
  const uint8_t* src = image.data();
  const int64_t r = taps.r;
  const int32_t small_t = small_threshold(threshold);
  const int32_t small_low = small_threshold(low);
  const bool classify = out != nullptr || out_low != nullptr;
  // Row stride of the scratch rows, a whole number of vectors.
  const int64_t ws = (w + 15) / 16 * 16;

  // Each chunk of rows is one band (or bands of the height tests ask for).
  const int64_t band_rows = g_band_rows > 0 ? g_band_rows : h;
  parallel_for(0, h, std::max<int64_t>(8, 32768 / w), [&](int64_t chunk0, int64_t chunk1) {
    BandScratch<Acc> scratch;
    scratch.rows.resize(static_cast<size_t>(15 * ws));
    scratch.sums.resize(static_cast<size_t>(2 * (w + 2 * r)));
    int16_t* rows = scratch.rows.data();
    Acc* pad = scratch.sums.data();
    Acc* sums = pad + w + 2 * r;
    scratch.sources.resize(static_cast<size_t>(n));
    const uint8_t** sources = scratch.sources.data();
    auto smoothed_row = [&](int64_t y) { return rows + (y % 3) * ws; };

    // Smoothed row y into its scratch row: the vertical taps into the middle
    // of pad, the reflected borders, the horizontal taps, the division.
    auto smooth = [&](int64_t y) {
      for (int64_t j = 0; j < n; ++j) sources[j] = src + reflect(y - r + j, h) * w;
      Acc* col = pad + r;
      if constexpr (sizeof(Acc) == 4) {
        vertical_taps_32(sources, taps, col, w);
      } else {
        vertical_taps<Acc>(sources, taps, col, w);
      }
      for (int64_t i = 0; i < r; ++i) pad[i] = col[reflect(i - r, w)];
      for (int64_t i = r + w; i < w + 2 * r; ++i) pad[i] = col[reflect(i - r, w)];
      int16_t* dst = smoothed_row(y);
      if constexpr (sizeof(Acc) == 4) {
        horizontal_taps_32(pad, taps, sums, w);
        divide_32(sums, static_cast<int32_t>(norm), reciprocal, dst, w);
      } else {
        horizontal_taps<Acc>(pad, taps, sums, w);
        divide_64(sums, norm, dst, w);
      }
    };

    if (row_sums != nullptr) {
      for (int64_t y = chunk0; y < chunk1; ++y) {
        smooth(y);
        row_sums[y] = dx_magnitude_sum(smoothed_row(y), w);
      }
      return;
    }

    // One band: rows y0 .. y1 - 1 classified, from the smoothed rows y0 - 2
    // .. y1 and the differences of rows y0 - 1 .. y1 (inside the picture).
    auto band = [&](int64_t y0, int64_t y1) {
      // The band's own rows of Dx and Dy go straight into the rasters kept,
      // the rows around it and the diagonals into the scratch.
      auto diff_row = [&](int dir, int64_t y) {
        if (dir == 0 && dx_out != nullptr && y >= y0 && y < y1) return dx_out + y * w;
        if (dir == 1 && dy_out != nullptr && y >= y0 && y < y1) return dy_out + y * w;
        return rows + (3 + (y % 3) * 4 + dir) * ws;
      };
      int64_t next_smoothed = std::max<int64_t>(0, y0 - 2);
      int64_t next_diff = std::max<int64_t>(0, y0 - 1);
      auto differences_up_to = [&](int64_t k) {
        for (; next_diff <= k; ++next_diff) {
          const int64_t below = std::min(h - 1, next_diff + 1);
          for (; next_smoothed <= below; ++next_smoothed) smooth(next_smoothed);
          difference_row(smoothed_row(std::max<int64_t>(0, next_diff - 1)), smoothed_row(next_diff),
                         smoothed_row(below), diff_row(0, next_diff), diff_row(1, next_diff), diff_row(2, next_diff),
                         diff_row(3, next_diff), w);
        }
      };
      // Differences of the rows around the pixel being classified (only rows
      // the classification may read, which are in the scratch).
      auto diff_at = [&](int dir, int64_t y, int64_t x) -> int32_t { return diff_row(dir, y)[x]; };

      for (int64_t y = y0; y < y1; ++y) {
        differences_up_to(std::min(h - 1, y + 1));
        if (!classify) continue;
        uint8_t* row_out = out != nullptr ? out + y * w : nullptr;
        uint8_t* row_low = out_low != nullptr ? out_low + y * stride_low : nullptr;
        const bool inner_row = y >= 2 && y <= h - 3;
        const int64_t x_begin = inner_row ? std::min<int64_t>(3, w) : w;
        const int64_t x_end = inner_row ? std::max<int64_t>(x_begin, w - 2) : w;
        // A map not asked for gets a threshold nothing exceeds.
        const int32_t t_out = row_out ? threshold : std::numeric_limits<int32_t>::max();
        const int32_t t_low = row_low ? low : std::numeric_limits<int32_t>::max();
        auto pixel = [&](int64_t x) {
          uint8_t code, code_low;
          classify_at(diff_at, y, x, t_out, t_low, w, h, code, code_low);
          if (row_out) row_out[x] = code;
          if (row_low) row_low[x] = code_low;
        };
        for (int64_t x = 0; x < x_begin; ++x) pixel(x);
        if (x_begin < x_end) {
          const DiffRows d{diff_row(0, y),
                           {diff_row(1, y - 1), diff_row(1, y), diff_row(1, y + 1)},
                           {diff_row(2, y - 1), diff_row(2, y), diff_row(2, y + 1)},
                           {diff_row(3, y - 1), diff_row(3, y), diff_row(3, y + 1)}};
          for (int64_t b = x_begin; b < x_end; b += kClassifyBlock) {
            const int64_t count = std::min(kClassifyBlock, x_end - b);
            classify_small(d, b, count, small_t, row_out ? row_out + b : nullptr, small_low,
                           row_low ? row_low + b : nullptr);
          }
        }
        for (int64_t x = x_end; x < w; ++x) pixel(x);
      }
    };
    for (int64_t y0 = chunk0; y0 < chunk1; y0 += band_rows) band(y0, std::min(chunk1, y0 + band_rows));
  });
}

template void EdgeDetector::detect_in_bands_with<int32_t>(uint8_t*, int32_t, uint8_t*, int64_t, int32_t, int16_t*,
                                                          int16_t*, int64_t*) const;
template void EdgeDetector::detect_in_bands_with<int64_t>(uint8_t*, int32_t, uint8_t*, int64_t, int32_t, int16_t*,
                                                          int16_t*, int64_t*) const;

int32_t EdgeDetector::smoothed_at(int64_t row, int64_t column) const {
  const int64_t w = width;
  const int64_t h = height;
  const int64_t n = static_cast<int64_t>(kernel.size());
  const int64_t r = n / 2;
  if (kernel_norm_wide <= 0 || image.size() != static_cast<size_t>(w * h)) {
    throw std::logic_error("EdgeDetector: there is no picture to smooth.");
  }
  // Integer sums of non-negative terms do not depend on their order; 64
  // bits hold every sum the kernel limit allows.
  int64_t sum = 0;
  for (int64_t j = 0; j < n; ++j) {
    const uint8_t* line = image.data() + reflect(row - r + j, h) * w;
    int64_t across = 0;
    for (int64_t i = 0; i < n; ++i) across += int64_t{kernel[static_cast<size_t>(i)]} * line[reflect(column - r + i, w)];
    sum += int64_t{kernel[static_cast<size_t>(j)]} * across;
  }
  return static_cast<int32_t>(sum / kernel_norm_wide);
}

uint8_t EdgeDetector::dominant_code_at(int64_t row, int64_t column) const {
  const int64_t w = width;
  const int64_t h = height;
  const size_t i = static_cast<size_t>(row * w + column);
  int32_t du, dd;
  if (diff_up.size() == static_cast<size_t>(w * h) && diff_down.size() == static_cast<size_t>(w * h)) {
    du = diff_up[i];
    dd = diff_down[i];
  } else {
    const int64_t up = std::max<int64_t>(row - 1, 0), down = std::min(row + 1, h - 1);
    const int64_t left = std::max<int64_t>(column - 1, 0), right = std::min(column + 1, w - 1);
    du = smoothed_at(down, left) - smoothed_at(up, right);
    dd = smoothed_at(down, right) - smoothed_at(up, left);
  }
  uint32_t magnitude_unused;
  return static_cast<uint8_t>(EDGE_X + dominant(diff_x[i], diff_y[i], du, dd, magnitude_unused));
}

}  // namespace korvane
