#include "refine/direction_channels.h"

#include <algorithm>
#include <array>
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

namespace {

// Side of the search tiles. Squared distances up to 8 are exactly the 5 x 5
// square, so a tile is empty of a channel's pixels when the capped distance
// at its centre is 9 or more.
constexpr int32_t kTile = 5;
// Rows per band of the table's construction.
constexpr int32_t kBand = 32;

// kSpread[bits] has bits 3k .. 3k + 2 set where bit k of bits is set.
constexpr std::array<uint32_t, 256> make_spread() {
  std::array<uint32_t, 256> t{};
  for (uint32_t b = 0; b < 256; ++b)
    for (int k = 0; k < kChannelCount; ++k)
      if ((b >> k) & 1) t[b] |= 7u << (3 * k);
  return t;
}
constexpr std::array<uint32_t, 256> kSpread = make_spread();

// The offsets of squared length 0 to 8, each length's in order of column,
// then row: the first channel pixel met among one length's offsets is the
// transform's choice. kRingStart[d2] .. kRingStart[d2 + 1] are length d2's.
struct Offset {
  int8_t dx, dy;
};
constexpr Offset kRing[] = {
    {0, 0},                                                                       // 0
    {-1, 0},  {0, -1},  {0, 1},   {1, 0},                                         // 1
    {-1, -1}, {-1, 1},  {1, -1},  {1, 1},                                         // 2
    {-2, 0},  {0, -2},  {0, 2},   {2, 0},                                         // 4
    {-2, -1}, {-2, 1},  {-1, -2}, {-1, 2}, {1, -2}, {1, 2}, {2, -1}, {2, 1},      // 5
    {-2, -2}, {-2, 2},  {2, -2},  {2, 2},                                         // 8
};
constexpr int kRingStart[10] = {0, 1, 5, 9, 9, 13, 21, 21, 21, 25};

}  // namespace

DirectionChannels::DirectionChannels(const uint8_t* edges, const int16_t* dx, const int16_t* dy, int32_t width,
                                     int32_t height)
    : width_(width), height_(height), dx_(dx), dy_(dy) {
  const int64_t n = width > 0 && height > 0 ? int64_t(width) * height : 0;
  // Not value-initialised: the bands below are the first to write it.
  capped_.reset(new uint8_t[size_t(3 * n + 1)]);
  if (n == 0) return;

  // Per band: its edge pixels, then its pixels of each channel.
  const int64_t bands = (height + kBand - 1) / kBand;
  constexpr int kCounts = kChannelCount + 1;
  std::vector<int64_t> counts(size_t(bands) * kCounts, 0);
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    // Rows of the band and two rows either side: bit k of h0 says that the
    // pixel belongs to channel k; h1 and h2 are the same bits of the pixels
    // one and two columns to either side.
    std::vector<uint8_t> h0, h1, h2;
    const std::vector<uint8_t> none(size_t(width), 0);
    for (int64_t b = b0; b < b1; ++b) {
      const int32_t y0 = int32_t(b) * kBand, y1 = std::min(height, y0 + kBand);
      const int32_t r0 = std::max(0, y0 - 2), r1 = std::min(height, y1 + 2);
      const size_t cells = size_t(r1 - r0) * size_t(width);
      h0.resize(cells);
      h1.resize(cells);
      h2.resize(cells);
      int64_t* count = counts.data() + b * kCounts;
      for (int32_t y = r0; y < r1; ++y) {
        const bool own = y >= y0 && y < y1;
        const int64_t base = int64_t(y) * width;
        uint8_t* m = h0.data() + size_t(y - r0) * width;
        for (int32_t x = 0; x < width; ++x) {
          m[x] = 0;
          if (!edges[base + x]) continue;
          if (own) ++count[0];
          double gx, gy;
          if (!unit_gradient(dx[base + x], dy[base + x], gx, gy)) continue;
          const int k = lower_edge_channel(gx, gy);
          const int k1 = (k + 1) % kChannelCount;
          m[x] = uint8_t((1u << k) | (1u << k1));
          if (own) {
            ++count[1 + k];
            ++count[1 + k1];
          }
        }
        uint8_t* m1 = h1.data() + size_t(y - r0) * width;
        uint8_t* m2 = h2.data() + size_t(y - r0) * width;
        for (int32_t x = 0; x < width; ++x) {
          m1[x] = uint8_t((x >= 1 ? m[x - 1] : 0) | (x + 1 < width ? m[x + 1] : 0));
          m2[x] = uint8_t((x >= 2 ? m[x - 2] : 0) | (x + 2 < width ? m[x + 2] : 0));
        }
      }
      auto row = [&](const std::vector<uint8_t>& h, int32_t y) {
        return y < r0 || y >= r1 ? none.data() : h.data() + size_t(y - r0) * width;
      };
      for (int32_t y = y0; y < y1; ++y) {
        const uint8_t *a0 = row(h0, y), *a1 = row(h1, y), *a2 = row(h2, y);
        const uint8_t *u0 = row(h0, y - 1), *u1 = row(h1, y - 1), *u2 = row(h2, y - 1);
        const uint8_t *d0 = row(h0, y + 1), *d1 = row(h1, y + 1), *d2 = row(h2, y + 1);
        const uint8_t *uu0 = row(h0, y - 2), *uu1 = row(h1, y - 2), *uu2 = row(h2, y - 2);
        const uint8_t *dd0 = row(h0, y + 2), *dd1 = row(h1, y + 2), *dd2 = row(h2, y + 2);
        uint8_t* out = capped_.get() + 3 * int64_t(y) * width;
        for (int32_t x = 0; x < width; ++x) {
          // The channels with a pixel at each squared distance 0, 1, 2, 4,
          // 5, 8; the nearest distance is written last.
          const uint8_t at[6] = {
              a0[x],
              uint8_t(a1[x] | u0[x] | d0[x]),
              uint8_t(u1[x] | d1[x]),
              uint8_t(a2[x] | uu0[x] | dd0[x]),
              uint8_t(u2[x] | d2[x] | uu1[x] | dd1[x]),
              uint8_t(uu2[x] | dd2[x]),
          };
          // Code l for the distance of index l, code 6 for the rest.
          constexpr uint32_t kEvery = 0x249249u;  // 1 in each channel's code
          uint32_t word = kFar * kEvery;
          for (int l = 5; l >= 0; --l) {
            const uint32_t mask = kSpread[at[l]];
            word = (word & ~mask) | (uint32_t(l) * kEvery & mask);
          }
          out[3 * x] = uint8_t(word);
          out[3 * x + 1] = uint8_t(word >> 8);
          out[3 * x + 2] = uint8_t(word >> 16);
        }
      }
    }
  });
  capped_[size_t(3 * n)] = 0;
  for (int64_t b = 0; b < bands; ++b) {
    edge_pixels_ += counts[size_t(b * kCounts)];
    for (int k = 0; k < kChannelCount; ++k) members_[k] += counts[size_t(b * kCounts + 1 + k)];
  }
}

int64_t DirectionChannels::search(int32_t px, int32_t py, int channel, int64_t limit2) const {
  const int shift = 3 * channel;
  auto capped = [&](int64_t i) { return (codes(i) >> shift) & 7u; };
  const uint32_t near = capped(int64_t(py) * width_ + px);
  if (near < kFar) {
    const uint32_t near2 = kCodeDistance2[near];
    if (int64_t(near2) > limit2) return -1;
    for (int j = kRingStart[near2]; j < kRingStart[near2 + 1]; ++j) {
      const int32_t x = px + kRing[j].dx, y = py + kRing[j].dy;
      if (x < 0 || y < 0 || x >= width_ || y >= height_) continue;
      const int64_t i = int64_t(y) * width_ + x;
      if (capped(i) == 0) return i;
    }
    return -1;  // not reached: the table says a pixel is there
  }
  if (members_[channel] == 0 || limit2 < 9) return -1;

  // Rings of tiles around the pixel's tile, nearest first. After ring r,
  // every tile not yet seen is at least 5 r + 1 columns or rows away.
  const int32_t tiles_x = (width_ + kTile - 1) / kTile, tiles_y = (height_ + kTile - 1) / kTile;
  const int32_t ptx = px / kTile, pty = py / kTile;
  const int32_t last_ring = std::max({ptx, tiles_x - 1 - ptx, pty, tiles_y - 1 - pty});
  int64_t best2 = std::numeric_limits<int64_t>::max();
  int32_t bx = 0, by = 0;
  auto visit = [&](int32_t tx, int32_t ty) {
    const int32_t x0 = tx * kTile, x1 = std::min(width_, x0 + kTile);
    const int32_t y0 = ty * kTile, y1 = std::min(height_, y0 + kTile);
    const int64_t gx = px < x0 ? x0 - px : px >= x1 ? px - (x1 - 1) : 0;
    const int64_t gy = py < y0 ? y0 - py : py >= y1 ? py - (y1 - 1) : 0;
    const int64_t bound = gx * gx + gy * gy;
    if (bound > best2 || bound > limit2) return;
    // The 5 x 5 square around the centre, moved inside the picture, still
    // covers the tile.
    const int32_t cx = std::min(x0 + kTile / 2, width_ - 1), cy = std::min(y0 + kTile / 2, height_ - 1);
    if (capped(int64_t(cy) * width_ + cx) == kFar) return;
    for (int32_t y = y0; y < y1; ++y) {
      const int64_t base = int64_t(y) * width_;
      for (int32_t x = x0; x < x1; ++x) {
        if (capped(base + x) != 0) continue;
        const int64_t d2 = int64_t(x - px) * (x - px) + int64_t(y - py) * (y - py);
        if (d2 > limit2) continue;
        if (d2 < best2 || (d2 == best2 && (x < bx || (x == bx && y < by)))) {
          best2 = d2;
          bx = x;
          by = y;
        }
      }
    }
  };
  for (int32_t r = 0; r <= last_ring; ++r) {
    for (int32_t ty = std::max(0, pty - r); ty <= std::min(tiles_y - 1, pty + r); ++ty) {
      if (ty == pty - r || ty == pty + r) {
        for (int32_t tx = std::max(0, ptx - r); tx <= std::min(tiles_x - 1, ptx + r); ++tx) visit(tx, ty);
      } else {
        if (ptx - r >= 0) visit(ptx - r, ty);
        if (ptx + r < tiles_x) visit(ptx + r, ty);
      }
    }
    const int64_t next = int64_t(kTile) * r + 1;
    if (next * next > std::min(best2, limit2)) break;
  }
  if (best2 == std::numeric_limits<int64_t>::max()) return -1;
  return int64_t(by) * width_ + bx;
}

bool DirectionChannels::lookup(double qx, double qy, int channel, EdgeHit& hit, double reach) const {
  const double fx = qx + 0.5, fy = qy + 0.5;
  if (!(fx >= 0.0 && fy >= 0.0 && fx < width_ && fy < height_)) return false;
  // An edge within reach of q is within reach + sqrt(1/2) of q's pixel.
  int64_t limit2 = std::numeric_limits<int64_t>::max();
  const double r = reach + 1.0;
  if (r >= 0.0 && r < 1e9) limit2 = int64_t(std::ceil(r * r));
  const int64_t e = search(int32_t(fx), int32_t(fy), channel, limit2);
  if (e < 0) return false;
  hit.x = int32_t(e % width_);
  hit.y = int32_t(e / width_);
  unit_gradient(dx_[e], dy_[e], hit.nx, hit.ny);
  return true;
}

}  // namespace korvane
