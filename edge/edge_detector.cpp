#include "edge/edge_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/parallel.h"
#include "edge/edge_internal.h"

namespace korvane {

using namespace edge_internal;

EdgeDetector::EdgeDetector(SharedPicture image_in, int32_t width_in, int32_t height_in)
    : image(std::move(image_in)), width(width_in), height(height_in) {}

EdgeDetector::EdgeDetector(EdgeDetector&& other) noexcept { *this = std::move(other); }

EdgeDetector& EdgeDetector::operator=(EdgeDetector&& other) noexcept {
  if (this == &other) return *this;
  release();
  edge_map.swap(other.edge_map);
  edge_map_hi.swap(other.edge_map_hi);
  image.swap(other.image);
  smoothed.swap(other.smoothed);
  diff_x.swap(other.diff_x);
  diff_y.swap(other.diff_y);
  diff_up.swap(other.diff_up);
  diff_down.swap(other.diff_down);
  kernel.swap(other.kernel);
  trace_marks_.swap(other.trace_marks_);
  low_marks_ready_ = other.low_marks_ready_;
  low_marks_threshold_ = other.low_marks_threshold_;
  width = other.width;
  height = other.height;
  kernel_norm = other.kernel_norm;
  kernel_size = other.kernel_size;
  kernel_radius = other.kernel_radius;
  direction = other.direction;
  low_threshold = other.low_threshold;
  kernel_norm_wide = other.kernel_norm_wide;
  other.release();
  return *this;
}

void EdgeDetector::release() {
  // Swapping with empty vectors really gives the storage back.
  Raster<uint8_t>().swap(edge_map);
  Raster<uint8_t>().swap(edge_map_hi);
  SharedPicture().swap(image);
  Raster<int32_t>().swap(smoothed);
  Raster<int32_t>().swap(diff_x);
  Raster<int32_t>().swap(diff_y);
  Raster<int32_t>().swap(diff_up);
  Raster<int32_t>().swap(diff_down);
  std::vector<int32_t>().swap(kernel);
  Raster<uint8_t>().swap(trace_marks_);
  width = height = 0;
  kernel_norm = kernel_size = kernel_radius = 0;
  direction = low_threshold = 0;
  kernel_norm_wide = 0;
  low_marks_ready_ = false;
}

void EdgeDetector::refuse_kernel_beyond_picture(double sigma) const {
  // A kernel more than twice as long as the picture's larger side would
  // only flatten it, at a cost that grows with the kernel.
  if (kernel_size_for(sigma) > 2 * int64_t{std::max(width, height)} && !image.empty()) {
    throw std::invalid_argument("Sigma is too large for this picture.");
  }
}

bool EdgeDetector::prepare_rerun(double sigma, bool hysteresis, bool thinning) {
  const size_t size = image.size();
  if (width <= 0 || height <= 0 || size != static_cast<size_t>(width) * static_cast<size_t>(height)) return false;
  for (size_t raster : {edge_map.size(), smoothed.size(), diff_x.size(), diff_y.size(), diff_up.size(),
                        diff_down.size()}) {
    if (raster != size) return false;
  }
  EdgeDetector().make_kernel(sigma);  // a refused sigma throws here
  refuse_kernel_beyond_picture(sigma);
  // Hysteresis builds its map in the storage of edge_map_hi, and it and
  // thinning use the framed working raster.
  edge_map_hi.reserve(size);
  if (hysteresis || thinning) {
    trace_marks_.reserve(static_cast<size_t>((int64_t{width} + 2 * kTraceFrame) * (int64_t{height} + 2 * kTraceFrame)));
  }
  direction = 0;
  low_threshold = 0;
  return true;
}

void EdgeDetector::set_image(SharedPicture image_in, int32_t width_in, int32_t height_in) {
  release();
  image = std::move(image_in);
  width = width_in;
  height = height_in;
}

// ---------------------------------------------------------------------------
// Detection

const Raster<uint8_t>& EdgeDetector::image_detect(double sigma, int32_t& threshold) {
  return detect(sigma, threshold, false);
}

const Raster<uint8_t>& EdgeDetector::detect(double sigma, int32_t& threshold, bool with_low_marks) {
  if (width < 0 || height < 0 ||
      image.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    throw std::invalid_argument("The picture's size does not match its pixels.");
  }
  refuse_kernel_beyond_picture(sigma);
  make_kernel(sigma);  // validates sigma before anything changes
  image_smooth();
  image_differences();
  if (threshold == 0) threshold = estimate_threshold();
  // The rasters of the previous run are overwritten in place; an earlier
  // hysteresis map is dropped (its storage is kept for the next one).
  edge_map_hi.clear();
  edge_map.resize(image.size());
  low_marks_ready_ = false;
  if (with_low_marks) {
    // The classification at the hysteresis threshold goes into the tracing
    // raster in the same pass.
    const int32_t low = threshold / 3;
    classify_into(edge_map.data(), width, threshold, prepare_trace_marks(), width + 2 * kTraceFrame, low);
    low_marks_ready_ = true;
    low_marks_threshold_ = low;
  } else {
    classify_into(edge_map.data(), width, threshold);
  }
  return edge_map;
}

int32_t EdgeDetector::kernel_size_for(double sigma) {
  if (!std::isfinite(sigma) || !(sigma > 0.0)) {
    throw std::invalid_argument("Sigma must be a number greater than 0.");
  }
  const double six_sigma = 6.0 * sigma;
  // n = trunc(6 sigma), raised to the next odd number; refused when it
  // would exceed kMaxKernelSize (this also keeps every 64-bit sum in range).
  if (!(six_sigma < static_cast<double>(kMaxKernelSize))) {
    throw std::invalid_argument("Sigma is too large.");
  }
  int32_t n = static_cast<int32_t>(six_sigma);
  if (n % 2 <= 0) n = n + 1;
  if (n > kMaxKernelSize) throw std::invalid_argument("Sigma is too large.");
  return n;
}

void EdgeDetector::make_kernel(double sigma) {
  const int32_t n = kernel_size_for(sigma);
  const int32_t r = n / 2;
  const double c = 1.0 / (2.0 * (sigma * sigma));

  std::vector<int32_t> weights(static_cast<size_t>(n));
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i - r);
    // The centre weight is 255 x e^0 for every sigma; written out, because
    // below sigma ~5e-155 c overflows to infinity and -c x 0 x 0 is NaN.
    weights[static_cast<size_t>(i)] = i == r ? 255 : static_cast<int32_t>(255.0 * std::exp(-c * x * x));
    sum += weights[static_cast<size_t>(i)];
  }
  kernel = std::move(weights);
  kernel_size = n;
  kernel_radius = r;
  kernel_norm_wide = sum * sum;
  kernel_norm = kernel_norm_wide <= std::numeric_limits<int32_t>::max()
                    ? static_cast<int32_t>(kernel_norm_wide)
                    : std::numeric_limits<int32_t>::max();
}

namespace {

// The largest sum the smoothing can reach: 255 x (sum of the weights)^2,
// in double precision (only compared against the accumulator limits).
double largest_smoothing_sum(const std::vector<int32_t>& kernel) {
  int64_t sum = 0;
  for (int32_t k : kernel) sum += std::abs(static_cast<int64_t>(k));
  return 255.0 * static_cast<double>(sum) * static_cast<double>(sum);
}

}  // namespace

void EdgeDetector::image_smooth() {
  if (largest_smoothing_sum(kernel) <= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    image_smooth_32();
  } else {
    image_smooth_64();
  }
}

void EdgeDetector::image_smooth_32() {
  if (kernel.empty() || kernel_norm <= 0) throw std::logic_error("EdgeDetector: no kernel to smooth with.");
  if (largest_smoothing_sum(kernel) > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    throw std::logic_error("EdgeDetector: the kernel is too large for 32-bit sums.");
  }
  smooth_with<int32_t>(kernel_norm);
}

void EdgeDetector::image_smooth_64() {
  if (kernel.empty() || kernel_norm_wide <= 0) throw std::logic_error("EdgeDetector: no kernel to smooth with.");
  if (largest_smoothing_sum(kernel) >= 9.0e18) throw std::invalid_argument("Sigma is too large.");
  smooth_with<int64_t>(kernel_norm_wide);
}

// Separable smoothing, computed row by row: for each output row the weighted
// column sums of the n source rows come first, then the weighted row sum of
// those, then the single division. Integer sums do not depend on the order
// of the two passes, so this equals the horizontal-then-vertical definition
// exactly. Each output row is independent, so rows are spread over threads.
template <class Acc>
void EdgeDetector::smooth_with(Acc norm) {
  const int64_t w = width;
  const int64_t h = height;
  smoothed.resize(static_cast<size_t>(w * h));
  if (w == 0 || h == 0) return;
  const int64_t n = static_cast<int64_t>(kernel.size());
  const int64_t r = n / 2;
  const int32_t* k = kernel.data();
  const uint8_t* src = image.data();
  int32_t* dst = smoothed.data();
  // The kernel from make_kernel is symmetric; then pairs of rows (columns)
  // share one multiplication.
  bool symmetric = n % 2 == 1;
  for (int64_t j = 0; symmetric && j < r; ++j) symmetric = k[j] == k[n - 1 - j];
  // The 32-bit quotient is taken in double precision: both operands are
  // exact below 2^31 and the true quotient lies at least 1/norm from the
  // next integer, far more than the rounding error, so truncation gives the
  // integer quotient exactly.
  const double norm_d = static_cast<double>(norm);

  parallel_for(0, h, rows_per_chunk(width, 8192), [&](int64_t y0, int64_t y1) {
    std::vector<Acc> column(static_cast<size_t>(w));
    std::vector<Acc> padded(static_cast<size_t>(w + 2 * r));
    std::vector<Acc> acc(static_cast<size_t>(w));
    std::vector<const uint8_t*> rows(static_cast<size_t>(n));
    for (int64_t y = y0; y < y1; ++y) {
      for (int64_t j = 0; j < n; ++j) rows[static_cast<size_t>(j)] = src + reflect(y - r + j, h) * w;
      Acc* col = column.data();
      {
        const uint8_t* mid = rows[static_cast<size_t>(r)];
        const Acc kr = static_cast<Acc>(k[r]);
        for (int64_t x = 0; x < w; ++x) col[x] = kr * static_cast<Acc>(mid[x]);
      }
      if (symmetric) {
        for (int64_t j = 0; j < r; ++j) {
          const uint8_t* a = rows[static_cast<size_t>(j)];
          const uint8_t* b = rows[static_cast<size_t>(n - 1 - j)];
          const Acc kj = static_cast<Acc>(k[j]);
          for (int64_t x = 0; x < w; ++x) col[x] += kj * static_cast<Acc>(a[x] + b[x]);
        }
      } else {
        for (int64_t j = 0; j < n; ++j) {
          if (j == r) continue;
          const uint8_t* a = rows[static_cast<size_t>(j)];
          const Acc kj = static_cast<Acc>(k[j]);
          for (int64_t x = 0; x < w; ++x) col[x] += kj * static_cast<Acc>(a[x]);
        }
      }
      // padded[i] holds the column sum at column reflect(i - r).
      Acc* pad = padded.data();
      for (int64_t i = 0; i < r && i < w + 2 * r; ++i) pad[i] = col[reflect(i - r, w)];
      std::memcpy(pad + r, col, static_cast<size_t>(w) * sizeof(Acc));
      for (int64_t i = r + w; i < w + 2 * r; ++i) pad[i] = col[reflect(i - r, w)];
      Acc* out = acc.data();
      {
        const Acc kr = static_cast<Acc>(k[r]);
        const Acc* p = pad + r;
        for (int64_t x = 0; x < w; ++x) out[x] = kr * p[x];
      }
      if (symmetric) {
        for (int64_t j = 0; j < r; ++j) {
          const Acc kj = static_cast<Acc>(k[j]);
          const Acc* a = pad + j;
          const Acc* b = pad + (n - 1 - j);
          for (int64_t x = 0; x < w; ++x) out[x] += kj * (a[x] + b[x]);
        }
      } else {
        for (int64_t j = 0; j < n; ++j) {
          if (j == r) continue;
          const Acc kj = static_cast<Acc>(k[j]);
          const Acc* a = pad + j;
          for (int64_t x = 0; x < w; ++x) out[x] += kj * a[x];
        }
      }
      int32_t* row_out = dst + y * w;
      if constexpr (sizeof(Acc) == 4) {
        for (int64_t x = 0; x < w; ++x) {
          row_out[x] = static_cast<int32_t>(static_cast<double>(out[x]) / norm_d);
        }
      } else {
        for (int64_t x = 0; x < w; ++x) row_out[x] = static_cast<int32_t>(out[x] / norm);
      }
    }
  });
}

void EdgeDetector::image_diff_x() { compute_differences(1); }
void EdgeDetector::image_diff_y() { compute_differences(2); }
void EdgeDetector::image_diff_up() { compute_differences(4); }
void EdgeDetector::image_diff_down() { compute_differences(8); }
void EdgeDetector::image_differences() { compute_differences(15); }

// D(p) = G(p + s) - G(p - s), where a neighbour coordinate outside the
// picture is replaced by the pixel's own coordinate (so a one-pixel axis
// contributes no difference).
void EdgeDetector::compute_differences(unsigned which) {
  const int64_t w = width;
  const int64_t h = height;
  const size_t size = static_cast<size_t>(w * h);
  if (smoothed.size() != size) throw std::logic_error("EdgeDetector: the picture has not been smoothed.");
  if (which & 1) diff_x.resize(size);
  if (which & 2) diff_y.resize(size);
  if (which & 4) diff_up.resize(size);
  if (which & 8) diff_down.resize(size);
  if (size == 0) return;
  const int32_t* g = smoothed.data();
  int32_t* dxs = diff_x.data();
  int32_t* dys = diff_y.data();
  int32_t* dus = diff_up.data();
  int32_t* dds = diff_down.data();

  parallel_for(0, h, rows_per_chunk(width), [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      const int32_t* row = g + y * w;
      const int32_t* below = g + std::min(y + 1, h - 1) * w;
      const int32_t* above = g + std::max<int64_t>(y - 1, 0) * w;
      const int64_t o = y * w;
      // Border columns with clamping, the interior without.
      auto border = [&](int64_t x) {
        const int64_t xp = std::min(x + 1, w - 1);
        const int64_t xm = std::max<int64_t>(x - 1, 0);
        if (which & 1) dxs[o + x] = row[xp] - row[xm];
        if (which & 2) dys[o + x] = below[x] - above[x];
        if (which & 4) dus[o + x] = below[xm] - above[xp];
        if (which & 8) dds[o + x] = below[xp] - above[xm];
      };
      border(0);
      if (w > 1) border(w - 1);
      if (which & 1) {
        int32_t* d = dxs + o;
        for (int64_t x = 1; x < w - 1; ++x) d[x] = row[x + 1] - row[x - 1];
      }
      if (which & 2) {
        int32_t* d = dys + o;
        for (int64_t x = 1; x < w - 1; ++x) d[x] = below[x] - above[x];
      }
      if (which & 4) {
        int32_t* d = dus + o;
        for (int64_t x = 1; x < w - 1; ++x) d[x] = below[x - 1] - above[x + 1];
      }
      if (which & 8) {
        int32_t* d = dds + o;
        for (int64_t x = 1; x < w - 1; ++x) d[x] = below[x + 1] - above[x - 1];
      }
    }
  });
}

int32_t EdgeDetector::estimate_threshold() const {
  const int64_t w = width;
  const int64_t h = height;
  if (w <= 0 || h <= 0) return 0;
  if (diff_x.size() != static_cast<size_t>(w * h)) {
    throw std::logic_error("EdgeDetector: the differences have not been computed.");
  }
  // Exact integer row sums, added in row order. As long as the total stays
  // below 2^53 every partial sum is exact in double precision too, so this is
  // the double-precision running sum; beyond that the running sum is redone.
  std::vector<int64_t> row_sums(static_cast<size_t>(h));
  const int32_t* d = diff_x.data();
  parallel_for(0, h, rows_per_chunk(width, 65536), [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      const int32_t* row = d + y * w;
      int64_t s = 0;
      for (int64_t x = 0; x < w; ++x) s += magnitude(row[x]);
      row_sums[static_cast<size_t>(y)] = s;
    }
  });
  const uint64_t exact_limit = uint64_t{1} << 53;
  uint64_t total = 0;
  bool exact = true;
  for (int64_t s : row_sums) {
    total += static_cast<uint64_t>(s);
    if (total >= exact_limit) {
      exact = false;
      break;
    }
  }
  double sum = 0.0;
  if (exact) {
    sum = static_cast<double>(total);
  } else {
    for (size_t i = 0; i < diff_x.size(); ++i) sum += static_cast<double>(magnitude(d[i]));
  }
  const double estimate = ((sum * 3.0) / static_cast<double>(w) / static_cast<double>(h)) * 1.25;
  if (!(estimate < 2147483647.0)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(estimate);
}

Raster<uint8_t> EdgeDetector::image_edges(int32_t threshold) const {
  Raster<uint8_t> map(static_cast<size_t>(width) * static_cast<size_t>(std::max(height, 0)));
  classify_into(map.data(), width, threshold);
  return map;
}

namespace {

// The classification of the pixels i = 0 .. count-1 of one row span, all of
// which lie where every second difference the zero-crossing tests read is
// inside its valid range, so the range checks drop out. Written without
// branches on the data (all four crossings are evaluated and the dominant
// one is selected): on real pictures the dominant direction changes from
// pixel to pixel and branches on it would mostly be mispredicted.
void classify_span(const int32_t* __restrict dxs, const int32_t* __restrict dys, const int32_t* __restrict dus,
                   const int32_t* __restrict dds, uint8_t* __restrict out, int64_t count, int64_t w, bool any,
                   uint32_t t) {
  for (int64_t i = 0; i < count; ++i) {
    const int32_t dx = dxs[i];
    const int32_t dy = dys[i];
    const int32_t du = dus[i];
    const int32_t dd = dds[i];
    const uint32_t ax = magnitude(dx);
    const uint32_t ay = magnitude(dy);
    const uint32_t au = diagonal_magnitude(du);
    const uint32_t ad = diagonal_magnitude(dd);
    const bool cx = (wrap_sub(dxs[i + 1], dx) > 0) != (wrap_sub(dx, dxs[i - 1]) > 0);
    const bool cy = (wrap_sub(dys[i + w], dy) > 0) != (wrap_sub(dy, dys[i - w]) > 0);
    const bool cu = (wrap_sub(dus[i + w - 1], du) > 0) != (wrap_sub(du, dus[i - w + 1]) > 0);
    const bool cd = (wrap_sub(dds[i + w + 1], dd) > 0) != (wrap_sub(dd, dds[i - w - 1]) > 0);
    // The largest magnitude with ties going to the earlier direction: the
    // key holds the magnitude above a rank that is higher for earlier
    // directions, so one maximum decides both.
    const uint64_t kx = (uint64_t{ax} << 2) | 3;
    const uint64_t ky = (uint64_t{ay} << 2) | 2;
    const uint64_t ku = (uint64_t{au} << 2) | 1;
    const uint64_t kd = uint64_t{ad} << 2;
    const uint64_t key = std::max(std::max(kx, ky), std::max(ku, kd));
    const uint32_t m = static_cast<uint32_t>(key >> 2);
    const unsigned direction = 3u - static_cast<unsigned>(key & 3);  // 0 x, 1 y, 2 up, 3 down
    const unsigned crossings = unsigned{cx} | (unsigned{cy} << 1) | (unsigned{cu} << 2) | (unsigned{cd} << 3);
    const unsigned pass = ((crossings >> direction) & 1u) & static_cast<unsigned>(any | (m > t));
    out[i] = static_cast<uint8_t>((EDGE_X + direction) & (0u - pass));
  }
}

// Pixels per range check and per call of classify_span_small: the four
// rasters' block stays in the first-level cache.
constexpr int64_t kClassifyBlock = 512;

// classify_span for at most kClassifyBlock pixels whose differences all lie
// within +-kExactDiagonalLimit: the magnitudes, the diagonal scale and the
// selection key then fit 32-bit integers, and the loop compiles to vector
// code (AVX2 where the processor has it, chosen at run time). The second
// differences wrap like wrap_sub does, whatever the neighbours hold. t is
// the threshold, or -1 when every magnitude passes; when out_low is not null
// the classification at t_low goes there too. The codes go through a
// 32-bit block so that the compiler keeps the arithmetic 32 bits wide.
__attribute__((target_clones("avx2", "default"))) void classify_span_small(
    const int32_t* __restrict dxs, const int32_t* __restrict dys, const int32_t* __restrict dus,
    const int32_t* __restrict dds, uint8_t* __restrict out, int64_t count, int64_t w, int32_t t,
    uint8_t* __restrict out_low, int32_t t_low) {
  int32_t codes[kClassifyBlock];
  int32_t codes_low[kClassifyBlock];
  count = std::min(count, kClassifyBlock);
  for (int64_t i = 0; i < count; ++i) {
    const int32_t dx = dxs[i];
    const int32_t dy = dys[i];
    const int32_t du = dus[i];
    const int32_t dd = dds[i];
    // |v| as (v ^ s) - s with s the sign mask.
    const auto abs_small = [](int32_t v) { return (v ^ (v >> 31)) - (v >> 31); };
    const int32_t ax = abs_small(dx);
    const int32_t ay = abs_small(dy);
    const int32_t au = diagonal_magnitude_small(abs_small(du));
    const int32_t ad = diagonal_magnitude_small(abs_small(dd));
    const auto rises = [](int32_t a, int32_t b) {
      return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) > 0 ? 1 : 0;
    };
    const int32_t cx = rises(dxs[i + 1], dx) ^ rises(dx, dxs[i - 1]);
    const int32_t cy = rises(dys[i + w], dy) ^ rises(dy, dys[i - w]);
    const int32_t cu = rises(dus[i + w - 1], du) ^ rises(du, dus[i - w + 1]);
    const int32_t cd = rises(dds[i + w + 1], dd) ^ rises(dd, dds[i - w - 1]);
    // The same selection key as classify_span.
    const int32_t key = std::max(std::max((ax << 2) | 3, (ay << 2) | 2), std::max((au << 2) | 1, ad << 2));
    const int32_t direction = 3 - (key & 3);
    const int32_t crossings = cx | (cy << 1) | (cu << 2) | (cd << 3);
    const int32_t crossing = (crossings >> direction) & 1;
    const int32_t m = key >> 2;
    codes[i] = (EDGE_X + direction) & -(crossing & (m > t ? 1 : 0));
    codes_low[i] = (EDGE_X + direction) & -(crossing & (m > t_low ? 1 : 0));
  }
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(codes[i]);
  if (out_low != nullptr) {
    for (int64_t i = 0; i < count; ++i) out_low[i] = static_cast<uint8_t>(codes_low[i]);
  }
}

// True when every value of the four rasters over [0, count) lies within
// +-kExactDiagonalLimit.
__attribute__((target_clones("avx2", "default"))) bool all_small(const int32_t* __restrict dxs,
                                                                  const int32_t* __restrict dys,
                                                                  const int32_t* __restrict dus,
                                                                  const int32_t* __restrict dds, int64_t count) {
  constexpr uint32_t span = 2 * static_cast<uint32_t>(kExactDiagonalLimit);
  uint32_t outside = 0;
  for (int64_t i = 0; i < count; ++i) {
    const auto off = [](int32_t v) {
      return static_cast<uint32_t>(v) + static_cast<uint32_t>(kExactDiagonalLimit) > span ? 1u : 0u;
    };
    outside |= off(dxs[i]) | off(dys[i]) | off(dus[i]) | off(dds[i]);
  }
  return outside == 0;
}

}  // namespace

// classify_pixel of every pixel, rows in parallel. Inside the band where
// every second difference the zero-crossing tests read lies in its valid
// range (rows 2 .. H-3, columns 3 .. W-3) the same arithmetic runs inline
// without range checks; the border cells go through classify_pixel itself.
void EdgeDetector::classify_into(uint8_t* out, int64_t stride, int32_t threshold, uint8_t* out_low,
                                 int64_t stride_low, int32_t low) const {
  const int64_t w = width;
  const int64_t h = height;
  const size_t size = static_cast<size_t>(w * h);
  if (size == 0) return;
  if (diff_x.size() != size || diff_y.size() != size || diff_up.size() != size ||
      diff_down.size() != size) {
    throw std::logic_error("EdgeDetector: the differences have not been computed.");
  }
  const int32_t* dxs = diff_x.data();
  const int32_t* dys = diff_y.data();
  const int32_t* dus = diff_up.data();
  const int32_t* dds = diff_down.data();
  // Magnitudes of the small path are at most kExactDiagonalLimit.
  auto small_threshold = [](int32_t t) { return t < 0 ? -1 : std::min(t, kExactDiagonalLimit + 1); };
  const int32_t small_t = small_threshold(threshold);
  const int32_t small_low = small_threshold(low);

  parallel_for(0, h, rows_per_chunk(width), [=, this](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      uint8_t* row_out = out + y * stride;
      uint8_t* row_low = out_low != nullptr ? out_low + y * stride_low : nullptr;
      const bool inner_row = y >= 2 && y <= h - 3;
      const int64_t x_begin = inner_row ? std::min<int64_t>(3, w) : w;
      const int64_t x_end = inner_row ? std::max<int64_t>(x_begin, w - 2) : w;
      auto border = [&](int64_t x) {
        row_out[x] = classify_pixel(static_cast<int32_t>(y), static_cast<int32_t>(x), threshold);
        if (row_low) row_low[x] = classify_pixel(static_cast<int32_t>(y), static_cast<int32_t>(x), low);
      };
      for (int64_t x = 0; x < x_begin; ++x) border(x);
      for (int64_t b = x_begin; b < x_end; b += kClassifyBlock) {
        const int64_t count = std::min(kClassifyBlock, x_end - b);
        const int64_t o = y * w + b;
        if (all_small(dxs + o, dys + o, dus + o, dds + o, count)) {
          classify_span_small(dxs + o, dys + o, dus + o, dds + o, row_out + b, count, w, small_t,
                              row_low ? row_low + b : nullptr, small_low);
        } else {
          for (int pass = 0; pass < (row_low ? 2 : 1); ++pass) {
            const int32_t t = pass == 0 ? threshold : low;
            classify_span(dxs + o, dys + o, dus + o, dds + o, (pass == 0 ? row_out : row_low) + b, count, w,
                          t < 0, t < 0 ? 0u : static_cast<uint32_t>(t));
          }
        }
      }
      for (int64_t x = x_end; x < w; ++x) border(x);
    }
  });
}

uint8_t EdgeDetector::classify_fast(int32_t row, int32_t column, int32_t threshold) const {
  if (row >= 2 && row <= height - 3 && column >= 3 && column <= width - 3) {
    const int64_t o = int64_t{row} * width + column;
    uint8_t code;
    classify_span(diff_x.data() + o, diff_y.data() + o, diff_up.data() + o, diff_down.data() + o, &code, 1, width,
                  threshold < 0, threshold < 0 ? 0u : static_cast<uint32_t>(threshold));
    return code;
  }
  return classify_pixel(row, column, threshold);
}

uint8_t EdgeDetector::classify_pixel(int32_t row, int32_t column, int32_t threshold) const {
  const size_t i = static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column);
  uint32_t m;
  const int code = dominant(diff_x[i], diff_y[i], diff_up[i], diff_down[i], m);
  if (not_above(m, threshold)) return 0;
  switch (EDGE_X + code) {
    case EDGE_X:
      return zero_cross_x(row, column);
    case EDGE_Y:
      return zero_cross_y(row, column);
    case EDGE_UP:
      return zero_cross_up(row, column);
    case EDGE_DOWN:
      return zero_cross_down(row, column);
    default:
      throw "EdgeDetector::image_edges() - error in case statements.";
  }
}

int32_t EdgeDetector::second_diff_x(int32_t y, int32_t x) const {
  if (x < 2 || x > width - 2 || y < 0 || y > height - 1) return 0;
  const int64_t i = int64_t{y} * width + x;
  return wrap_sub(diff_x[static_cast<size_t>(i)], diff_x[static_cast<size_t>(i - 1)]);
}

int32_t EdgeDetector::second_diff_y(int32_t y, int32_t x) const {
  if (y < 2 || y > height - 2 || x < 0 || x > width - 1) return 0;
  const int64_t i = int64_t{y} * width + x;
  return wrap_sub(diff_y[static_cast<size_t>(i)], diff_y[static_cast<size_t>(i - width)]);
}

int32_t EdgeDetector::second_diff_up(int32_t y, int32_t x) const {
  if (y < 2 || y > height - 2 || x < 2 || x > width - 2) return 0;
  const int64_t i = int64_t{y} * width + x;
  return wrap_sub(diff_up[static_cast<size_t>(i)], diff_up[static_cast<size_t>(i - width + 1)]);
}

int32_t EdgeDetector::second_diff_down(int32_t y, int32_t x) const {
  if (y < 2 || y > height - 2 || x < 2 || x > width - 2) return 0;
  const int64_t i = int64_t{y} * width + x;
  return wrap_sub(diff_down[static_cast<size_t>(i)], diff_down[static_cast<size_t>(i - width - 1)]);
}

uint8_t EdgeDetector::zero_cross_x(int32_t y, int32_t x) const {
  return (second_diff_x(y, x + 1) > 0) != (second_diff_x(y, x) > 0) ? EDGE_X : EDGE_NONE;
}

uint8_t EdgeDetector::zero_cross_y(int32_t y, int32_t x) const {
  return (second_diff_y(y + 1, x) > 0) != (second_diff_y(y, x) > 0) ? EDGE_Y : EDGE_NONE;
}

uint8_t EdgeDetector::zero_cross_up(int32_t y, int32_t x) const {
  return (second_diff_up(y + 1, x - 1) > 0) != (second_diff_up(y, x) > 0) ? EDGE_UP : EDGE_NONE;
}

uint8_t EdgeDetector::zero_cross_down(int32_t y, int32_t x) const {
  return (second_diff_down(y + 1, x + 1) > 0) != (second_diff_down(y, x) > 0) ? EDGE_DOWN : EDGE_NONE;
}

}  // namespace korvane
