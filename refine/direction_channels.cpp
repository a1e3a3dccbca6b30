#include "refine/direction_channels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"

namespace korvane {
namespace {

// tan(22.5 deg): the half-width of a query sector.
constexpr double kTanHalfSector = 0.41421356237309503;

// Vertical pass over columns x0 .. x1-1: rows[i] = row of the nearest feature
// in the pixel's column, -1 when the column has none. Ties go to the upper
// feature. Row-major sweeps, so a block of columns streams through memory.
template <class IsFeature>
void column_pass(IsFeature is_feature, int32_t width, int32_t height, int32_t x0, int32_t x1, int32_t* rows,
                 int32_t* below) {
  for (int32_t y = 0; y < height; ++y) {
    int32_t* r = rows + int64_t(y) * width;
    const int32_t* above = y > 0 ? r - width : nullptr;
    for (int32_t x = x0; x < x1; ++x) {
      if (is_feature(int64_t(y) * width + x))
        r[x] = y;
      else
        r[x] = above ? above[x] : -1;
    }
  }
  for (int32_t x = x0; x < x1; ++x) below[x - x0] = -1;
  for (int32_t y = height - 1; y >= 0; --y) {
    int32_t* r = rows + int64_t(y) * width;
    for (int32_t x = x0; x < x1; ++x) {
      int32_t& b = below[x - x0];
      if (r[x] == y) b = y;
      if (b >= 0 && (r[x] < 0 || b - y < y - r[x])) r[x] = b;
    }
  }
}

// Horizontal pass of row y: the lower envelope of the parabolas
// (x - q)^2 + f(q), f(q) = (y - rows[q])^2, over the columns q that have a
// feature. Calls out(x, nearest index, squared distance) for every x.
template <class Out>
void row_pass(const int32_t* rows_of_y, int32_t width, int32_t y, int32_t* v, int64_t* f, double* z, Out out) {
  int32_t k = -1;
  for (int32_t q = 0; q < width; ++q) {
    if (rows_of_y[q] < 0) continue;
    const int64_t dy = y - rows_of_y[q];
    const int64_t fq = dy * dy;
    if (k < 0) {
      k = 0;
      v[0] = q;
      f[0] = fq;
      z[0] = -std::numeric_limits<double>::infinity();
      z[1] = std::numeric_limits<double>::infinity();
      continue;
    }
    double s;
    for (;;) {
      const int64_t p = v[k];
      s = double((fq + int64_t(q) * q) - (f[k] + p * p)) / double(2 * (int64_t(q) - p));
      if (s <= z[k])
        --k;  // z[0] is -infinity, so k stays >= 0
      else
        break;
    }
    ++k;
    v[k] = q;
    f[k] = fq;
    z[k] = s;
    z[k + 1] = std::numeric_limits<double>::infinity();
  }
  if (k < 0) {
    for (int32_t x = 0; x < width; ++x) out(x, -1, -1);
    return;
  }
  int32_t j = 0;
  for (int32_t x = 0; x < width; ++x) {
    while (z[j + 1] < x) ++j;
    const int64_t dx = x - v[j];
    out(x, rows_of_y[v[j]] * width + v[j], int32_t(dx * dx + f[j]));
  }
}

}  // namespace

void distance_transform(const uint8_t* mask, int32_t width, int32_t height, std::vector<int32_t>& nearest,
                        std::vector<int32_t>& dist2) {
  const int64_t n = int64_t(width) * height;
  nearest.assign(n, -1);
  dist2.assign(n, -1);
  if (n <= 0) return;
  std::vector<int32_t> rows(n), below(width), v(width + 1);
  std::vector<int64_t> f(width + 1);
  std::vector<double> z(width + 2);
  column_pass([&](int64_t i) { return mask[i] != 0; }, width, height, 0, width, rows.data(), below.data());
  for (int32_t y = 0; y < height; ++y) {
    const int64_t base = int64_t(y) * width;
    row_pass(rows.data() + base, width, y, v.data(), f.data(), z.data(), [&](int32_t x, int32_t e, int32_t d2) {
      nearest[base + x] = e;
      dist2[base + x] = d2;
    });
  }
}

bool unit_gradient(int32_t dx, int32_t dy, double& gx, double& gy) {
  if (dx == 0 && dy == 0) {
    gx = gy = 0;
    return false;
  }
  const double len = std::sqrt(double(dx) * dx + double(dy) * dy);
  gx = dx / len;
  gy = dy / len;
  return true;
}

int query_channel(double gx, double gy) {
  const double ax = std::abs(gx), ay = std::abs(gy);
  if (ay <= kTanHalfSector * ax) return gx > 0 ? 0 : 4;
  if (ax <= kTanHalfSector * ay) return gy > 0 ? 2 : 6;
  if (gx > 0) return gy > 0 ? 1 : 7;
  return gy > 0 ? 3 : 5;
}

int lower_edge_channel(double gx, double gy) {
  double a = std::atan2(gy, gx) * (180.0 / 3.14159265358979323846);
  if (a < 0) a += 360.0;
  int k = int(a / 45.0);
  return k >= kChannelCount ? 0 : k;
}

DirectionChannels::DirectionChannels(const uint8_t* edges, const int16_t* dx, const int16_t* dy, int32_t width,
                                     int32_t height)
    : width_(width), height_(height) {
  const int64_t n = int64_t(width) * height;
  bit_stride_ = (width + 7) / 8;
  normal_x_.assign(n, 0.0);
  normal_y_.assign(n, 0.0);
  // Bit k of member[i] says that pixel i belongs to channel k.
  std::vector<uint8_t> member(n, 0);
  for (int64_t i = 0; i < n; ++i) {
    if (!edges[i]) continue;
    ++edge_pixels_;
    double gx, gy;
    if (!unit_gradient(dx[i], dy[i], gx, gy)) continue;
    normal_x_[i] = gx;
    normal_y_[i] = gy;
    const int k = lower_edge_channel(gx, gy);
    member[i] = uint8_t((1u << k) | (1u << ((k + 1) % kChannelCount)));
  }
  std::unique_ptr<int32_t[]> rows[kChannelCount];
  for (int c = 0; c < kChannelCount; ++c) {
    rows[c].reset(new int32_t[std::max<int64_t>(n, 1)]);
    nearest_[c].reset(new int32_t[std::max<int64_t>(n, 1)]);
    capped_[c].reset(new uint8_t[std::max<int64_t>(n, 1)]);
    near_bits_[c].assign(int64_t(bit_stride_) * height, 0);
  }
  if (n == 0) return;

  // Vertical passes: every (channel, block of columns) is independent.
  constexpr int32_t kColumnBlock = 64;
  const int64_t column_blocks = (width + kColumnBlock - 1) / kColumnBlock;
  parallel_for(0, kChannelCount * column_blocks, 1, [&](int64_t b, int64_t e) {
    std::vector<int32_t> below(kColumnBlock);
    for (int64_t t = b; t < e; ++t) {
      const int c = int(t / column_blocks);
      const int32_t x0 = int32_t(t % column_blocks) * kColumnBlock;
      const int32_t x1 = std::min(width, x0 + kColumnBlock);
      const uint8_t bit = uint8_t(1u << c);
      column_pass([&](int64_t i) { return (member[i] & bit) != 0; }, width, height, x0, x1, rows[c].get(),
                  below.data());
    }
  });
  // Horizontal passes: every (channel, row) is independent and writes only
  // its own row of each output.
  parallel_for(0, int64_t(kChannelCount) * height, 16, [&](int64_t b, int64_t e) {
    std::vector<int32_t> v(width + 1);
    std::vector<int64_t> f(width + 1);
    std::vector<double> z(width + 2);
    for (int64_t t = b; t < e; ++t) {
      const int c = int(t / height);
      const int32_t y = int32_t(t % height);
      const int64_t base = int64_t(y) * width;
      int32_t* near = nearest_[c].get() + base;
      uint8_t* cap = capped_[c].get() + base;
      uint8_t* bits = near_bits_[c].data() + int64_t(y) * bit_stride_;
      row_pass(rows[c].get() + base, width, y, v.data(), f.data(), z.data(), [&](int32_t x, int32_t ei, int32_t d2) {
        near[x] = ei;
        if (ei < 0) {
          cap[x] = 9;
          return;
        }
        cap[x] = uint8_t(std::min(d2, 9));
        if (d2 <= 4) bits[x >> 3] = uint8_t(bits[x >> 3] | (1u << (x & 7)));
      });
    }
  });
}

}  // namespace korvane
