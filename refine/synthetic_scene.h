// A drawn scene of flat shapes, rendered through a known warp into an edge
// map with gradients, so the alignment can be checked against the truth.
// Used by the refinement tests and benchmark; not part of the library.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"

namespace korvane::synthetic {

// Grey level of the scene at (x, y) of a size x size frame (designed for 512).
inline double scene_grey(double x, double y, double size) {
  const double s = size / 512.0;
  x /= s;
  y /= s;
  double g = 40;
  if (x > 60 && x < 200 && y > 70 && y < 180) g = 200;
  {
    const double u = (x - 340) / 90, v = (y - 140) / 55;
    if (u * u + v * v < 1) g = 150;
  }
  auto inside = [&](const double (*poly)[2], int n) {
    bool in = false;
    for (int i = 0, j = n - 1; i < n; j = i++) {
      if (((poly[i][1] > y) != (poly[j][1] > y)) &&
          (x < (poly[j][0] - poly[i][0]) * (y - poly[i][1]) / (poly[j][1] - poly[i][1]) + poly[i][0]))
        in = !in;
    }
    return in;
  };
  static const double tri[3][2] = {{80, 300}, {220, 460}, {40, 440}};
  if (inside(tri, 3)) g = 230;
  static const double quad[4][2] = {{300, 300}, {450, 280}, {470, 420}, {330, 460}};
  if (inside(quad, 4)) g = 100;
  {
    const double r2 = (x - 256) * (x - 256) + (y - 256) * (y - 256);
    if (r2 < 40 * 40 && r2 > 20 * 20) g = 180;
  }
  {
    const double r2 = (x - 420) * (x - 420) + (y - 60) * (y - 60);
    if (r2 < 20 * 20) g = 250;
  }
  if (x > 370 && x < 380 && y > 320 && y < 430) g = 230;  // a bar inside the quadrilateral
  return g;
}

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> edges;
  std::vector<int32_t> dx;
  std::vector<int32_t> dy;
  EdgeRasters rasters() const { return {edges.data(), dx.data(), dy.data(), width, height}; }
  int64_t edge_count() const {
    int64_t c = 0;
    for (uint8_t e : edges) c += e ? 1 : 0;
    return c;
  }
};

// The scene as seen through a warp: test pixel (x, y) shows the scene at
// inverse(x, y), 3 x 3 supersampled; row-major grey levels.
inline std::vector<double> render_grey(int32_t width, int32_t height, double scene_size,
                                       const std::function<void(double, double, double&, double&)>& inverse) {
  std::vector<double> grey(int64_t(width) * height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      double s = 0;
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          double u, v;
          inverse(x + i / 3.0, y + j / 3.0, u, v);
          s += scene_grey(u, v, scene_size);
        }
      }
      grey[int64_t(y) * width + x] = s / 9;
    }
  }
  return grey;
}

// render_grey, then a binomial blur, central differences (like the
// detector's: not halved) and non-maximum suppression.
inline Picture render(int32_t width, int32_t height, double scene_size,
                      const std::function<void(double, double, double&, double&)>& inverse) {
  Picture pic;
  pic.width = width;
  pic.height = height;
  const int64_t n = int64_t(width) * height;
  std::vector<double> grey = render_grey(width, height, scene_size, inverse), tmp(n);
  static const double k[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
  auto clampi = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      double s = 0;
      for (int t = -2; t <= 2; ++t) s += k[t + 2] * grey[int64_t(y) * width + clampi(x + t, 0, width - 1)];
      tmp[int64_t(y) * width + x] = s;
    }
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      double s = 0;
      for (int t = -2; t <= 2; ++t) s += k[t + 2] * tmp[int64_t(clampi(y + t, 0, height - 1)) * width + x];
      grey[int64_t(y) * width + x] = s;
    }
  pic.dx.assign(n, 0);
  pic.dy.assign(n, 0);
  pic.edges.assign(n, 0);
  std::vector<double> mag(n, 0);
  for (int32_t y = 1; y + 1 < height; ++y)
    for (int32_t x = 1; x + 1 < width; ++x) {
      const int64_t i = int64_t(y) * width + x;
      pic.dx[i] = int32_t(std::lround(4 * (grey[i + 1] - grey[i - 1])));
      pic.dy[i] = int32_t(std::lround(4 * (grey[i + width] - grey[i - width])));
      mag[i] = std::hypot(double(pic.dx[i]), double(pic.dy[i]));
    }
  for (int32_t y = 2; y + 2 < height; ++y)
    for (int32_t x = 2; x + 2 < width; ++x) {
      const int64_t i = int64_t(y) * width + x;
      if (mag[i] < 60) continue;
      const double a = std::atan2(double(pic.dy[i]), double(pic.dx[i]));
      const int sx = int(std::lround(std::cos(a))), sy = int(std::lround(std::sin(a)));
      const double m1 = mag[i + int64_t(sy) * width + sx], m2 = mag[i - int64_t(sy) * width - sx];
      if (mag[i] > m1 && mag[i] >= m2) pic.edges[i] = 255;
    }
  return pic;
}

// A 15-bit linear congruential source for the tests' own draws.
struct Lcg {
  uint32_t state = 1;
  int32_t next() {
    state = state * 1103515245u + 12345u;
    return int32_t((state >> 16) & 0x7FFF);
  }
  int32_t uniform(int32_t a, int32_t b) { return a + int32_t(next() * (1.0 / 32767.0) * (b - a)); }
};

// n edge pixels drawn without replacement, in draw order.
inline PointList sample_edges(const Picture& pic, int n, Lcg& rng) {
  PointList candidates;
  for (int32_t y = 0; y < pic.height; ++y)
    for (int32_t x = 0; x < pic.width; ++x)
      if (pic.edges[int64_t(y) * pic.width + x]) candidates.push_back(ImagePoint{x, y});
  PointList out;
  for (int i = 0; i < n && !candidates.empty(); ++i) {
    int32_t k = rng.uniform(0, int32_t(candidates.size()));
    if (k >= int32_t(candidates.size())) k = int32_t(candidates.size()) - 1;
    out.push_back(candidates[k]);
    candidates.erase(candidates.begin() + k);
  }
  return out;
}

}  // namespace korvane::synthetic
