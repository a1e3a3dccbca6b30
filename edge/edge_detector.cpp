#include "edge/edge_detector.h"

#include <algorithm>
#include <atomic>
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
  Raster<int16_t>().swap(diff_x);
  Raster<int16_t>().swap(diff_y);
  Raster<int16_t>().swap(diff_up);
  Raster<int16_t>().swap(diff_down);
  std::vector<int32_t>().swap(kernel);
  Raster<uint8_t>().swap(trace_marks_);
  width = height = 0;
  kernel_norm = kernel_size = kernel_radius = 0;
  direction = low_threshold = 0;
  kernel_norm_wide = 0;
  low_marks_ready_ = false;
}

void EdgeDetector::release_working_rasters() {
  Raster<uint8_t>().swap(edge_map_hi);
  Raster<uint8_t>().swap(trace_marks_);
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
  // The rasters run_edge_detector writes: the map and the two differences
  // it keeps.
  for (size_t raster : {edge_map.size(), diff_x.size(), diff_y.size()}) {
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
  classify_into(edge_map.data(), width, threshold);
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
// contributes no difference). The differences are held in 16 bits: those of
// a smoothed picture (values 0 .. 255) lie within +-255, and any other
// smoothed raster whose differences leave the 16-bit range is refused.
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
  int16_t* dxs = diff_x.data();
  int16_t* dys = diff_y.data();
  int16_t* dus = diff_up.data();
  int16_t* dds = diff_down.data();
  std::atomic<bool> outside{false};

  parallel_for(0, h, rows_per_chunk(width), [&](int64_t y0, int64_t y1) {
    uint32_t off = 0;  // non-zero once a difference leaves the 16-bit range
    auto put = [&off](int16_t* d, int32_t v) {
      off |= (static_cast<uint32_t>(v) + 32768u) >> 16;
      *d = static_cast<int16_t>(v);
    };
    for (int64_t y = y0; y < y1; ++y) {
      const int32_t* row = g + y * w;
      const int32_t* below = g + std::min(y + 1, h - 1) * w;
      const int32_t* above = g + std::max<int64_t>(y - 1, 0) * w;
      const int64_t o = y * w;
      // Border columns with clamping, the interior without.
      auto border = [&](int64_t x) {
        const int64_t xp = std::min(x + 1, w - 1);
        const int64_t xm = std::max<int64_t>(x - 1, 0);
        if (which & 1) put(dxs + o + x, wrap_sub(row[xp], row[xm]));
        if (which & 2) put(dys + o + x, wrap_sub(below[x], above[x]));
        if (which & 4) put(dus + o + x, wrap_sub(below[xm], above[xp]));
        if (which & 8) put(dds + o + x, wrap_sub(below[xp], above[xm]));
      };
      border(0);
      if (w > 1) border(w - 1);
      if (which & 1) {
        int16_t* d = dxs + o;
        for (int64_t x = 1; x < w - 1; ++x) put(d + x, wrap_sub(row[x + 1], row[x - 1]));
      }
      if (which & 2) {
        int16_t* d = dys + o;
        for (int64_t x = 1; x < w - 1; ++x) put(d + x, wrap_sub(below[x], above[x]));
      }
      if (which & 4) {
        int16_t* d = dus + o;
        for (int64_t x = 1; x < w - 1; ++x) put(d + x, wrap_sub(below[x - 1], above[x + 1]));
      }
      if (which & 8) {
        int16_t* d = dds + o;
        for (int64_t x = 1; x < w - 1; ++x) put(d + x, wrap_sub(below[x + 1], above[x - 1]));
      }
    }
    if (off != 0) outside.store(true, std::memory_order_relaxed);
  });
  if (outside.load()) throw std::logic_error("EdgeDetector: a difference of the smoothed picture exceeds 16 bits.");
}

int32_t EdgeDetector::estimate_threshold() const {
  const int64_t w = width;
  const int64_t h = height;
  if (w <= 0 || h <= 0) return 0;
  if (diff_x.size() != static_cast<size_t>(w * h)) {
    throw std::logic_error("EdgeDetector: the differences have not been computed.");
  }
  std::vector<int64_t> row_sums(static_cast<size_t>(h));
  const int16_t* d = diff_x.data();
  parallel_for(0, h, rows_per_chunk(width, 65536), [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      const int16_t* row = d + y * w;
      int64_t s = 0;
      for (int64_t x = 0; x < w; ++x) s += magnitude(row[x]);
      row_sums[static_cast<size_t>(y)] = s;
    }
  });
  return estimate_from_row_sums(row_sums, w, h);
}

int32_t edge_internal::estimate_from_row_sums(const std::vector<int64_t>& row_sums, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return 0;
  // Exact integer row sums, added in row order. While the total stays below
  // 2^53 every partial sum of the pixel-by-pixel double-precision sum is an
  // exact integer, so this is that sum. A 16-bit difference is at most
  // 32768, so the total stays below 2^53 for every picture of fewer than
  // 2^38 pixels.
  const uint64_t exact_limit = uint64_t{1} << 53;
  uint64_t total = 0;
  for (int64_t s : row_sums) {
    total += static_cast<uint64_t>(s);
    if (total >= exact_limit) throw std::length_error("EdgeDetector: the picture is too large for the estimate.");
  }
  const double sum = static_cast<double>(total);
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

// The block kernel of classify_small, on pointers at the block's first
// pixel. Written without branches on the data (all four crossings are
// evaluated and the dominant one is selected): on real pictures the dominant
// direction changes from pixel to pixel and branches on it would mostly be
// mispredicted. Every value lives in 16 bits: the magnitudes are at most
// kExactDiagonalLimit, so the selection key (the magnitude above a rank that
// is higher for earlier directions, so that one maximum decides the
// direction with ties going to the earlier one) stays below 2^13. The
// rising second differences compare two 16-bit differences, which is exact
// for any values.
__attribute__((target_clones("avx2", "default"))) void classify_small_block(
    const int16_t* __restrict dx, const int16_t* __restrict dym, const int16_t* __restrict dy0,
    const int16_t* __restrict dyp, const int16_t* __restrict dum, const int16_t* __restrict du0,
    const int16_t* __restrict dup, const int16_t* __restrict ddm, const int16_t* __restrict dd0,
    const int16_t* __restrict ddp, int64_t count, int16_t t, int16_t t_low, int16_t* __restrict codes,
    int16_t* __restrict codes_low) {
  for (int64_t i = 0; i < count; ++i) {
    const int16_t x = dx[i], y = dy0[i], u = du0[i], d = dd0[i];
    const auto abs16 = [](int16_t v) { return static_cast<int16_t>(v < 0 ? -v : v); };
    // trunc(|v| / 1.414) = (|v| x 11587) >> 14 = the high half of |v| x 46348.
    const auto diag = [](int16_t a) {
      return static_cast<int16_t>((static_cast<uint32_t>(static_cast<uint16_t>(a)) * 46348u) >> 16);
    };
    const int16_t ax = abs16(x), ay = abs16(y), au = diag(abs16(u)), ad = diag(abs16(d));
    const int16_t kx = static_cast<int16_t>((ax << 2) | 3), ky = static_cast<int16_t>((ay << 2) | 2);
    const int16_t ku = static_cast<int16_t>((au << 2) | 1), kd = static_cast<int16_t>(ad << 2);
    const int16_t key = std::max(std::max(kx, ky), std::max(ku, kd));
    const int16_t rank = static_cast<int16_t>(key & 3);  // 3 x, 2 y, 1 up, 0 down
    const int16_t m = static_cast<int16_t>(key >> 2);
    const bool cx = (dx[i + 1] > x) != (x > dx[i - 1]);
    const bool cy = (dyp[i] > y) != (y > dym[i]);
    const bool cu = (dup[i - 1] > u) != (u > dum[i + 1]);
    const bool cd = (ddp[i + 1] > d) != (d > ddm[i - 1]);
    const bool crossing = (rank == 3 && cx) | (rank == 2 && cy) | (rank == 1 && cu) | (rank == 0 && cd);
    const int16_t code = static_cast<int16_t>(255 - rank);
    codes[i] = crossing && m > t ? code : 0;
    codes_low[i] = crossing && m > t_low ? code : 0;
  }
}

__attribute__((target_clones("avx2", "default"))) void narrow_codes(const int16_t* __restrict codes,
                                                                     uint8_t* __restrict out, int64_t count) {
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(codes[i]);
}

__attribute__((target_clones("avx2", "default"))) bool all_small_block(const int16_t* __restrict a,
                                                                        const int16_t* __restrict b,
                                                                        const int16_t* __restrict c,
                                                                        const int16_t* __restrict d,
                                                                        int64_t count) {
  constexpr uint16_t span = 2 * kExactDiagonalLimit;
  uint16_t outside = 0;
  for (int64_t i = 0; i < count; ++i) {
    const auto off = [](int16_t v) {
      return static_cast<uint16_t>(static_cast<uint16_t>(v) + kExactDiagonalLimit) > span ? 1 : 0;
    };
    outside |= static_cast<uint16_t>(off(a[i]) | off(b[i]) | off(c[i]) | off(d[i]));
  }
  return outside == 0;
}

}  // namespace

void edge_internal::classify_small(const DiffRows& r, int64_t b, int64_t count, int32_t t, uint8_t* out,
                                   int32_t t_low, uint8_t* out_low) {
  alignas(32) int16_t codes[kClassifyBlock];
  alignas(32) int16_t codes_low[kClassifyBlock];
  count = std::min(count, kClassifyBlock);
  classify_small_block(r.dx + b, r.dy[0] + b, r.dy[1] + b, r.dy[2] + b, r.du[0] + b, r.du[1] + b, r.du[2] + b,
                       r.dd[0] + b, r.dd[1] + b, r.dd[2] + b, count, static_cast<int16_t>(t),
                       static_cast<int16_t>(t_low), codes, codes_low);
  if (out != nullptr) narrow_codes(codes, out, count);
  if (out_low != nullptr) narrow_codes(codes_low, out_low, count);
}

bool edge_internal::all_small(const DiffRows& r, int64_t b, int64_t count) {
  return all_small_block(r.dx + b, r.dy[1] + b, r.du[1] + b, r.dd[1] + b, count);
}

// classify_pixel of every pixel, rows in parallel. Inside the band where
// every second difference the zero-crossing tests read lies in its valid
// range (rows 2 .. H-3, columns 3 .. W-3) the vector classification runs on
// blocks whose differences it takes exactly; the border cells and any other
// block go through classify_pixel itself.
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
  const int16_t* dxs = diff_x.data();
  const int16_t* dys = diff_y.data();
  const int16_t* dus = diff_up.data();
  const int16_t* dds = diff_down.data();
  const int32_t small_t = small_threshold(threshold);
  const int32_t small_low = small_threshold(low);

  parallel_for(0, h, rows_per_chunk(width), [=, this](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      uint8_t* row_out = out + y * stride;
      uint8_t* row_low = out_low != nullptr ? out_low + y * stride_low : nullptr;
      const bool inner_row = y >= 2 && y <= h - 3;
      const int64_t x_begin = inner_row ? std::min<int64_t>(3, w) : w;
      const int64_t x_end = inner_row ? std::max<int64_t>(x_begin, w - 2) : w;
      auto pixel = [&](int64_t x) {
        row_out[x] = classify_pixel(static_cast<int32_t>(y), static_cast<int32_t>(x), threshold);
        if (row_low) row_low[x] = classify_pixel(static_cast<int32_t>(y), static_cast<int32_t>(x), low);
      };
      for (int64_t x = 0; x < x_begin; ++x) pixel(x);
      if (x_begin < x_end) {
        const int64_t o = y * w;
        const DiffRows rows{dxs + o,
                            {dys + o - w, dys + o, dys + o + w},
                            {dus + o - w, dus + o, dus + o + w},
                            {dds + o - w, dds + o, dds + o + w}};
        for (int64_t b = x_begin; b < x_end; b += kClassifyBlock) {
          const int64_t count = std::min(kClassifyBlock, x_end - b);
          if (all_small(rows, b, count)) {
            classify_small(rows, b, count, small_t, row_out + b, small_low, row_low ? row_low + b : nullptr);
          } else {
            for (int64_t x = b; x < b + count; ++x) pixel(x);
          }
        }
      }
      for (int64_t x = x_end; x < w; ++x) pixel(x);
    }
  });
}

uint8_t EdgeDetector::classify_fast(int32_t row, int32_t column, int32_t threshold) const {
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(std::max(height, 0));
  const bool rasters = diff_x.size() == size && diff_y.size() == size && diff_up.size() == size &&
                       diff_down.size() == size;
  if (rasters && row >= 2 && row <= height - 3 && column >= 3 && column <= width - 3) {
    const int64_t w = width;
    const int64_t o = int64_t{row} * w;
    const DiffRows rows{diff_x.data() + o,
                        {diff_y.data() + o - w, diff_y.data() + o, diff_y.data() + o + w},
                        {diff_up.data() + o - w, diff_up.data() + o, diff_up.data() + o + w},
                        {diff_down.data() + o - w, diff_down.data() + o, diff_down.data() + o + w}};
    if (all_small(rows, column, 1)) {
      uint8_t code;
      classify_small(rows, column, 1, small_threshold(threshold), &code, 0, nullptr);
      return code;
    }
  }
  return classify_pixel(row, column, threshold);
}

uint8_t EdgeDetector::classify_pixel(int32_t row, int32_t column, int32_t threshold) const {
  const size_t i = static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column);
  if (i >= diff_up.size() || i >= diff_down.size() || i >= diff_x.size() || i >= diff_y.size()) {
    throw std::logic_error("EdgeDetector: the differences have not been computed.");
  }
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
  // run_edge_detector keeps no diagonal differences.
  if (static_cast<size_t>(i) >= diff_up.size()) throw std::logic_error("EdgeDetector: the differences have not been computed.");
  return wrap_sub(diff_up[static_cast<size_t>(i)], diff_up[static_cast<size_t>(i - width + 1)]);
}

int32_t EdgeDetector::second_diff_down(int32_t y, int32_t x) const {
  if (y < 2 || y > height - 2 || x < 2 || x > width - 2) return 0;
  const int64_t i = int64_t{y} * width + x;
  // run_edge_detector keeps no diagonal differences.
  if (static_cast<size_t>(i) >= diff_down.size()) throw std::logic_error("EdgeDetector: the differences have not been computed.");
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
