// A known warp from a template picture to a test picture, shared by the
// picture generators, the accuracy scorer, the renderer of synthetic scenes
// and the benchmarks, so all of them map points the same way.
//
// forward(p) = H(bend(p)): first a smooth non-rigid bend in template pixels,
// bend(p) = p + sum over bumps of (dx, dy) * exp(-|p - c|^2 / (2 sigma^2))
//             + sum over waves of (dx, dy) * sin(kx * x + ky * y),
// then the homography H (row-major 3 x 3, homogeneous, h[8] normally 1).
// Coordinates are pixel positions: pixel (column c, row r) is at (c, r).
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace korvane::synthetic {

struct Point {
  double x = 0;
  double y = 0;
};

// One Gaussian bump of the bend: centre, width and displacement at the centre.
struct Bump {
  double cx = 0;
  double cy = 0;
  double sigma = 1;
  double dx = 0;
  double dy = 0;
};

// One sinusoidal ripple of the bend: displacement (dx, dy) * sin(kx * x + ky * y).
struct Wave {
  double dx = 0, dy = 0;  // displacement at a crest, pixels
  double kx = 0, ky = 0;  // phase per pixel along x and along y, radians
};

using Homography = std::array<double, 9>;

inline constexpr Homography kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

inline Homography multiply(const Homography& a, const Homography& b) {
  Homography m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a[r * 3 + k] * b[k * 3 + c];
      m[r * 3 + c] = s;
    }
  }
  return m;
}

// The inverse through the adjugate; nothing when the matrix is singular.
inline std::optional<Homography> invert(const Homography& h) {
  const double a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7], i = h[8];
  Homography adj = {e * i - f * k, c * k - b * i, b * f - c * e,  //
                    f * g - d * i, a * i - c * g, c * d - a * f,  //
                    d * k - e * g, b * g - a * k, a * e - b * d};
  double det = a * adj[0] + b * adj[3] + c * adj[6];
  if (!(std::fabs(det) > 1e-15)) return std::nullopt;
  for (double& v : adj) v /= det;
  return adj;
}

// Maps a point by the homography; nothing when it goes to infinity.
inline std::optional<Point> map_point(const Homography& h, Point p) {
  double w = h[6] * p.x + h[7] * p.y + h[8];
  if (!(std::fabs(w) > 1e-12)) return std::nullopt;
  return Point{(h[0] * p.x + h[1] * p.y + h[2]) / w, (h[3] * p.x + h[4] * p.y + h[5]) / w};
}

inline Homography translation(double tx, double ty) { return {1, 0, tx, 0, 1, ty, 0, 0, 1}; }

// Rotation by angle (degrees, y downward as in pictures) and uniform
// scaling about the point (cx, cy), then a shift by (tx, ty).
inline Homography similarity(double angle_deg, double scale, double cx, double cy, double tx, double ty) {
  const double a = angle_deg * 3.14159265358979323846 / 180.0;
  const double c = scale * std::cos(a), s = scale * std::sin(a);
  Homography r = {c, -s, 0, s, c, 0, 0, 0, 1};
  return multiply(translation(cx + tx, cy + ty), multiply(r, translation(-cx, -cy)));
}

// The general linear part [[a, b], [c, d]] about (cx, cy), then a shift.
inline Homography affine_about(double a, double b, double c, double d, double cx, double cy, double tx,
                               double ty) {
  Homography m = {a, b, 0, c, d, 0, 0, 0, 1};
  return multiply(translation(cx + tx, cy + ty), multiply(m, translation(-cx, -cy)));
}

// A projective tilt about (cx, cy): the bottom row (px, py, 1) in centred
// coordinates.
inline Homography tilt_about(double px, double py, double cx, double cy) {
  Homography m = {1, 0, 0, 0, 1, 0, px, py, 1};
  return multiply(translation(cx, cy), multiply(m, translation(-cx, -cy)));
}

struct Warp {
  Homography h = kIdentity;
  std::vector<Bump> bumps;
  std::vector<Wave> waves;

  Point bend(Point p) const {
    Point q = p;
    for (const Bump& b : bumps) {
      double dx = p.x - b.cx, dy = p.y - b.cy;
      double w = std::exp(-(dx * dx + dy * dy) / (2 * b.sigma * b.sigma));
      q.x += b.dx * w;
      q.y += b.dy * w;
    }
    for (const Wave& v : waves) {
      double w = std::sin(v.kx * p.x + v.ky * p.y);
      q.x += v.dx * w;
      q.y += v.dy * w;
    }
    return q;
  }

  // Template position -> test position.
  std::optional<Point> forward(Point p) const { return map_point(h, bend(p)); }

  // Test position -> template position. The bend is undone by the fixed
  // point iteration p = u - d(p), which converges because the bumps and
  // waves are gentle (|grad d| well below 1); nothing when it does not settle.
  std::optional<Point> inverse(Point s) const {
    std::optional<Homography> hi = invert(h);
    if (!hi) return std::nullopt;
    std::optional<Point> u = map_point(*hi, s);
    if (!u || (bumps.empty() && waves.empty())) return u;
    Point p = *u;
    for (int it = 0; it < 100; ++it) {
      Point b = bend(p);
      Point next{p.x - (b.x - u->x), p.y - (b.y - u->y)};
      double step = std::fabs(next.x - p.x) + std::fabs(next.y - p.y);
      p = next;
      if (step < 1e-10) return p;
    }
    return std::nullopt;
  }

  // inverse() as a resampling callback: test pixel (c, r) -> template (x, y),
  // false where it has no inverse.
  bool inverse_into(double c, double r, double& x, double& y) const {
    std::optional<Point> p = inverse({c, r});
    if (!p) return false;
    x = p->x;
    y = p->y;
    return true;
  }
};

}  // namespace korvane::synthetic
