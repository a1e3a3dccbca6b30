/*
 * Builds synthetic test pictures whose content is known as a function of position. The scene
 * functions return a grey level at real-valued coordinates, and render_grey samples one of them
 * through an inverse map from picture to scene, averaging several samples per pixel. The result is
 * either rounded to bytes, optionally with noise, or passed to edge_picture, which derives
 * gradients and thin edges from which sample_edges draws points. Randomness comes from position
 * hashes or a generator passed in by the caller, so pictures are repeatable.
 */
#include "testing/synthetic_scene.h"

#include <algorithm>
#include <cmath>

namespace korvane::synthetic {

// Shapes are laid out on a 512-unit square and scaled to the given size: with size 256, x = 100 is
// looked up at 200. Later shapes overwrite earlier ones, so the order of the tests is the drawing
// order.
double scene_grey(double x, double y, double size) {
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
      // Even-odd rule: each edge crossed to the right of the point flips the state. An edge counts
      // only when its ends lie on different sides of y, which also skips horizontal edges and so
      // avoids dividing by zero.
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

double drawing_grey(double x, double y) {
  auto inside_ellipse = [&](double x0, double y0, double rx, double ry) {
    const double u = (x - x0) / rx, v = (y - y0) / ry;
    return u * u + v * v <= 1;
  };
  auto inside_triangle = [&] {
    // (450, 80), (640, 120), (520, 230), counter-clockwise in picture axes.
    auto side = [&](double ax, double ay, double bx, double by) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); };
    // The three side values share a sign inside the triangle whichever way it is wound, and a
    // point on an edge gives 0 and counts as inside.
    const double a = side(450, 80, 640, 120), b = side(640, 120, 520, 230), d = side(520, 230, 450, 80);
    return (a >= 0 && b >= 0 && d >= 0) || (a <= 0 && b <= 0 && d <= 0);
  };
  int grey = 120;
  if (inside_ellipse(250, 230, 120, 90)) grey = 200;
  if (inside_ellipse(250, 230, 40, 40)) grey = 60;
  if (inside_ellipse(520, 380, 70, 110)) grey = 30;
  if (x >= 80 && x <= 380 && y >= 400 && y <= 500) {
    grey = 220;
    // Six bars, 20 wide and 40 apart, from 120..140 to 320..340.
    for (int k = 0; k < 6; ++k)
      if (x >= 120 + 40 * k && x <= 140 + 40 * k && y >= 420 && y <= 480) grey = 90;
  }
  if (inside_triangle()) grey = 180;
  return grey;
}

// The half-open bounds make the square cover exactly 30 x 30 whole pixels, 14 to 43. The three
// shapes do not overlap, so their order is irrelevant here.
double blocks_grey(double x, double y) {
  double grey = 40;
  if (x >= 14 && x < 44 && y >= 14 && y < 44) grey = 200;
  const double cx = x - 66, cy = y - 50;
  if (cx * cx + cy * cy <= 13 * 13) grey = 160;
  if (x >= 58 && x < 72 && y >= 12 && y < 24) grey = 230;
  return grey;
}

namespace {

// A well-mixed 32-bit hash of a cell and a channel.
uint32_t cell_hash(int64_t i, int64_t j, uint32_t channel) {
  // Negative cells convert to large unsigned values and the products wrap modulo 2^64, both well
  // defined, so cells left of or above the origin hash like the others.
  uint64_t h = uint64_t(i) * 0x9E3779B97F4A7C15ull ^ (uint64_t(j) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= channel * 0x165667B19E3779F9ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return uint32_t(h >> 16);
}

// Keeps 16 bits, so the result lies in [0, 1) and never reaches 1.
double unit_hash(int64_t i, int64_t j, uint32_t channel) { return (cell_hash(i, j, channel) & 0xFFFF) / 65536.0; }

}  // namespace

double pebbles_grey(double x, double y, double cell) {
  // Uses floor, not truncation, so that -0.5 cells belongs to cell -1 and the pattern does not
  // mirror or widen around zero.
  const int64_t ci = int64_t(std::floor(x / cell)), cj = int64_t(std::floor(y / cell));
  double f1 = 1e30, f2 = 1e30;
  int64_t bi = 0, bj = 0;
  for (int64_t j = cj - 1; j <= cj + 1; ++j) {
    for (int64_t i = ci - 1; i <= ci + 1; ++i) {
      // The feature point stays within 15 to 85 percent of its cell, which keeps points of
      // neighbouring cells at least 0.3 cells apart.
      const double fx = (double(i) + 0.15 + 0.7 * unit_hash(i, j, 0)) * cell;
      const double fy = (double(j) + 0.15 + 0.7 * unit_hash(i, j, 1)) * cell;
      const double d = std::hypot(x - fx, y - fy);
      // A new nearest point demotes the old one to second place, and its cell is remembered
      // because it sets the pebble's grey.
      if (d < f1) {
        f2 = f1;
        f1 = d;
        bi = i;
        bj = j;
      } else if (d < f2) {
        f2 = d;
      }
    }
  }
  const double level = 48.0 + 160.0 * unit_hash(bi, bj, 2);
  // The seam: F2 - F1 is twice the distance to the bisector of the two
  // nearest feature points.
  const double t = std::min(1.0, (f2 - f1) / 4.0);
  // Smooth step with zero slope at both ends. At a difference of 2, t and the shade are both 0.5,
  // so a level of 128 gives 24 + 104 x 0.5 = 76; from 4 upwards the full level is used.
  const double shade = t * t * (3 - 2 * t);
  return 24.0 + (level - 24.0) * shade;
}

std::vector<double> render_grey(int32_t width, int32_t height, const Scene& scene, const InverseMap& inverse,
                                int supersampling) {
  const int n = supersampling;
  std::vector<double> grey(int64_t(width) * height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      double s = 0;
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          double u, v;
          // Samples are centred on the pixel's whole coordinates: n = 3 gives offsets of -1/3, 0
          // and 1/3, and n = 1 gives 0. The count must be at least 1, or the average becomes 0 /
          // 0.
          inverse(x + (2 * i - (n - 1)) / (2.0 * n), y + (2 * j - (n - 1)) / (2.0 * n), u, v);
          s += scene(u, v);
        }
      }
      grey[int64_t(y) * width + x] = s / (n * n);
    }
  }
  return grey;
}

std::vector<double> render_grey(int32_t width, int32_t height, double scene_size, const InverseMap& inverse) {
  return render_grey(
      width, height, [scene_size](double x, double y) { return scene_grey(x, y, scene_size); }, inverse, 3);
}

GreyImage to_bytes(const std::vector<double>& grey) {
  GreyImage image(grey.size());
  // Rounds first and clamps after, so 255.6 becomes 256 and then 255 instead of wrapping to 0. The
  // long literals match the return type of lround, as clamp needs one type.
  for (size_t i = 0; i < grey.size(); ++i) image[i] = uint8_t(std::clamp(std::lround(grey[i]), 0L, 255L));
  return image;
}

void add_noise(GreyImage& image, Lcg& rng) {
  // Computed in int and clamped, so dark and bright pixels saturate instead of wrapping. One draw
  // is taken per pixel, in storage order.
  for (uint8_t& p : image) p = uint8_t(std::clamp(int(p) + (rng.next() >> 12) - 4, 0, 255));
}

// Takes the grey values by copy because the second smoothing pass writes back into them. The
// 1-4-6-4-1 filter runs along rows into tmp and then along columns, repeating border pixels.
Picture edge_picture(std::vector<double> grey, int32_t width, int32_t height) {
  Picture pic;
  pic.width = width;
  pic.height = height;
  const int64_t n = int64_t(width) * height;
  std::vector<double> tmp(n);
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
      pic.dx[i] = int16_t(std::lround(4 * (grey[i + 1] - grey[i - 1])));
      pic.dy[i] = int16_t(std::lround(4 * (grey[i + width] - grey[i - width])));
      mag[i] = std::hypot(double(pic.dx[i]), double(pic.dy[i]));
    }
  // Starts two pixels in, so that both neighbours compared below have a computed gradient; the
  // outermost ring has none.
  for (int32_t y = 2; y + 2 < height; ++y)
    for (int32_t x = 2; x + 2 < width; ++x) {
      const int64_t i = int64_t(y) * width + x;
      if (mag[i] < 60) continue;
      const double a = std::atan2(double(pic.dy[i]), double(pic.dx[i]));
      // Rounds the gradient direction to one of eight neighbours: 45 degrees gives (1, 1), 20
      // degrees gives (1, 0).
      const int sx = int(std::lround(std::cos(a))), sy = int(std::lround(std::sin(a)));
      const double m1 = mag[i + int64_t(sy) * width + sx], m2 = mag[i - int64_t(sy) * width - sx];
      // Strict on one side only, so of two equal neighbours along the gradient exactly one can
      // pass and the edge stays thin.
      if (mag[i] > m1 && mag[i] >= m2) pic.edges[i] = 255;
    }
  return pic;
}

Picture render(int32_t width, int32_t height, double scene_size, const InverseMap& inverse) {
  return edge_picture(render_grey(width, height, scene_size, inverse), width, height);
}

// Draws without replacement, so no pixel appears twice, and returns fewer than n points when the
// picture has fewer edge pixels.
PointList sample_edges(const Picture& pic, int n, Lcg& rng) {
  PointList candidates;
  for (int32_t y = 0; y < pic.height; ++y)
    for (int32_t x = 0; x < pic.width; ++x)
      if (pic.edges[int64_t(y) * pic.width + x]) candidates.push_back(ImagePoint{x, y});
  PointList out;
  for (int i = 0; i < n && !candidates.empty(); ++i) {
    int32_t k = rng.uniform(0, int32_t(candidates.size()));
    // Keeps the index valid when the draw returns its upper bound.
    if (k >= int32_t(candidates.size())) k = int32_t(candidates.size()) - 1;
    out.push_back(candidates[k]);
    candidates.erase(candidates.begin() + k);
  }
  return out;
}

InverseMap inverse_of(const Warp& warp) {
  // Captures the warp by value, so the returned function can outlive the argument. Where the
  // inverse fails, both coordinates become kNowhere, so u and v are set in either case.
  return [warp](double x, double y, double& u, double& v) {
    if (!warp.inverse_into(x, y, u, v)) u = v = kNowhere;
  };
}

GreyImage shapes_picture(int32_t width, int32_t height, int32_t dx, int32_t dy) {
  // One sample per pixel means no blending at the borders: the bytes are only the four greys of
  // the block scene.
  return to_bytes(render_grey(width, height, blocks_grey, inverse_of(Warp{translation(dx, dy), {}, {}}), 1));
}

}  // namespace korvane::synthetic
