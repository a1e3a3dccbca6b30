// What the final map of the robust stage says about itself: every template
// edge pixel carried through it and checked against the test edges (the
// forward evidence, kept per pixel for the confidence of a located box), and
// the test edges checked against the carried template edges (the backward
// share). Together they give the bounded quality figure.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/parallel.h"
#include "refine/refine_internal.h"

namespace korvane::refine_internal {

namespace {

// The spline with its kernel terms folded: d(p) = sum_i U(|p^ - c_i|^2) w_i
// + a0 + a1 x^ + a2 y^, where w = N theta_kernel.
struct FoldedSpline {
  double c0x = 0, c0y = 0, s0 = 1;
  std::vector<double> cx, cy, wx, wy;
  double ax[3] = {0, 0, 0};
  double ay[3] = {0, 0, 0};
};

std::shared_ptr<const FoldedSpline> fold(const SplineBasis& basis, const std::vector<double>& theta) {
  auto f = std::make_shared<FoldedSpline>();
  const int k = basis.size(), m = k - 3;
  f->c0x = basis.c0x();
  f->c0y = basis.c0y();
  f->s0 = basis.s0();
  f->cx = basis.centre_x();
  f->cy = basis.centre_y();
  f->wx.assign(size_t(k), 0.0);
  f->wy.assign(size_t(k), 0.0);
  const std::vector<double>& null = basis.null_space();
  for (int i = 0; i < k; ++i) {
    double sx = 0, sy = 0;
    for (int j = 0; j < m; ++j) {
      sx += null[size_t(i) * m + j] * theta[2 * size_t(j)];
      sy += null[size_t(i) * m + j] * theta[2 * size_t(j) + 1];
    }
    f->wx[i] = sx;
    f->wy[i] = sy;
  }
  for (int a = 0; a < 3; ++a) {
    f->ax[a] = theta[2 * size_t(m + a)];
    f->ay[a] = theta[2 * size_t(m + a) + 1];
  }
  return f;
}

struct HullPoint {
  double x, y;
};

double cross(const HullPoint& o, const HullPoint& a, const HullPoint& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Monotone-chain hull, counter-clockwise in (x, y); collinear points dropped.
std::vector<HullPoint> hull_of(std::vector<HullPoint> p) {
  std::sort(p.begin(), p.end(), [](const HullPoint& a, const HullPoint& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  p.erase(std::unique(p.begin(), p.end(), [](const HullPoint& a, const HullPoint& b) { return a.x == b.x && a.y == b.y; }),
          p.end());
  if (p.size() < 3) return p;
  std::vector<HullPoint> h(2 * p.size());
  size_t k = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  for (size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  h.resize(k - 1);
  return h;
}

}  // namespace

JacobianMap final_map(const PlaneMap& plane, const SplineBasis* basis, const std::vector<double>* theta) {
  if (!basis || !theta || basis->size() < 3 || theta->size() < 2 * size_t(basis->size())) {
    return [plane](double x, double y, double& X, double& Y, double J[4]) {
      plane.apply(x, y, X, Y);
      plane.jacobian(x, y, J);
    };
  }
  std::shared_ptr<const FoldedSpline> f = fold(*basis, *theta);
  return [plane, f](double x, double y, double& X, double& Y, double J[4]) {
    plane.apply(x, y, X, Y);
    plane.jacobian(x, y, J);
    const double xn = (x - f->c0x) / f->s0, yn = (y - f->c0y) / f->s0;
    double u = 0, v = 0, ux = 0, uy = 0, vx = 0, vy = 0;
    const size_t k = f->cx.size();
    for (size_t i = 0; i < k; ++i) {
      const double dx = xn - f->cx[i], dy = yn - f->cy[i];
      const double s = dx * dx + dy * dy;
      if (!(s > 0)) continue;
      const double ls = std::log(s);
      const double ui = 0.5 * s * ls;
      const double di = (ls + 1.0) / f->s0;
      u += ui * f->wx[i];
      v += ui * f->wy[i];
      ux += di * dx * f->wx[i];
      uy += di * dy * f->wx[i];
      vx += di * dx * f->wy[i];
      vy += di * dy * f->wy[i];
    }
    X += u + f->ax[0] + f->ax[1] * xn + f->ax[2] * yn;
    Y += v + f->ay[0] + f->ay[1] * xn + f->ay[2] * yn;
    J[0] += ux + f->ax[1] / f->s0;
    J[1] += uy + f->ax[2] / f->s0;
    J[2] += vx + f->ay[1] / f->s0;
    J[3] += vy + f->ay[2] / f->s0;
  };
}

BackwardEvidence backward_evidence(const std::vector<double>& x, const std::vector<double>& y,
                                   const std::vector<double>& gx, const std::vector<double>& gy,
                                   const EdgeRasters& test, const DirectionChannels& channels,
                                   const RobustMapOptions& options) {
  BackwardEvidence out;
  const int32_t w = test.width, h = test.height;
  const int64_t pixels = int64_t(w) * h;
  if (w <= 0 || h <= 0 || !test.edges || !test.dx || !test.dy) return out;

  // The carried template edges, rasterised into eight channel bits per pixel
  // and dilated by the 3 x 3 square.
  std::vector<uint8_t> member(size_t(pixels), 0);
  std::vector<HullPoint> mapped;
  mapped.reserve(x.size());
  // How often each query channel is asked by the carried template edges.
  double asked[kChannelCount] = {};
  double asked_total = 0;
  for (size_t t = 0; t < x.size(); ++t) {
    if (!std::isfinite(x[t]) || !std::isfinite(y[t])) continue;
    mapped.push_back({x[t], y[t]});
    if (gx[t] == 0 && gy[t] == 0) continue;
    asked[query_channel(gx[t], gy[t])] += 1;
    asked_total += 1;
    const double fx = x[t] + 0.5, fy = y[t] + 0.5;
    if (!(fx >= 0.0 && fy >= 0.0 && fx < w && fy < h)) continue;
    const int k = lower_edge_channel(gx[t], gy[t]);
    member[size_t(int64_t(int32_t(fy)) * w + int32_t(fx))] |= uint8_t((1u << k) | (1u << ((k + 1) % kChannelCount)));
  }
  std::vector<uint8_t> dilated(size_t(pixels), 0);
  parallel_for(0, h, 16, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      for (int32_t c = 0; c < w; ++c) {
        uint8_t bits = 0;
        for (int64_t rr = std::max<int64_t>(0, r - 1); rr <= std::min<int64_t>(h - 1, r + 1); ++rr)
          for (int32_t cc = std::max(0, c - 1); cc <= std::min(w - 1, c + 1); ++cc) bits |= member[size_t(rr * w + cc)];
        dilated[size_t(r * w + c)] = bits;
      }
    }
  });

  // The test edge pixels with a gradient inside the hull of the mapped
  // pixels, row by row between the hull's crossings of the row.
  const std::vector<HullPoint> hull = hull_of(std::move(mapped));
  if (hull.size() < 3) return out;
  std::vector<int64_t> counted;
  // Chance: the share of the hull's pixels within 1.5 px of a test edge of
  // each channel, and within the dilated carried template edges of each.
  double test_cover[kChannelCount] = {};
  double carried_cover[kChannelCount] = {};
  int64_t region = 0;
  for (int32_t r = 0; r < h; ++r) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t e = 0; e < hull.size(); ++e) {
      const HullPoint& a = hull[e];
      const HullPoint& b = hull[(e + 1) % hull.size()];
      if (r < std::min(a.y, b.y) || r > std::max(a.y, b.y)) continue;
      if (a.y == b.y) {
        lo = std::min({lo, a.x, b.x});
        hi = std::max({hi, a.x, b.x});
        continue;
      }
      const double cx = a.x + (r - a.y) * (b.x - a.x) / (b.y - a.y);
      lo = std::min(lo, cx);
      hi = std::max(hi, cx);
    }
    if (!(lo <= hi)) continue;
    const int32_t c0 = int32_t(std::max(0.0, std::ceil(lo)));
    const int32_t c1 = int32_t(std::min(double(w - 1), std::floor(hi)));
    for (int32_t c = c0; c <= c1; ++c) {
      const int64_t i = int64_t(r) * w + c;
      if (test.edges[i] && (test.dx[i] != 0 || test.dy[i] != 0)) counted.push_back(i);
      ++region;
      for (int k = 0; k < kChannelCount; ++k) {
        test_cover[k] += channels.capped_distance2(c, r, k) <= 2 ? 1 : 0;
        carried_cover[k] += (dilated[size_t(i)] >> k) & 1;
      }
    }
  }
  if (region > 0 && asked_total > 0) {
    double chance = 0;
    for (int k = 0; k < kChannelCount; ++k) chance += asked[k] * test_cover[k];
    out.forward_chance = chance / (asked_total * double(region));
  }
  if (counted.empty()) return out;
  std::vector<int64_t> chosen;
  if (int64_t(counted.size()) > options.max_backward_points && options.max_backward_points >= 2) {
    for (int64_t j : evenly_spaced(int64_t(counted.size()), options.max_backward_points)) chosen.push_back(counted[j]);
  } else {
    chosen = std::move(counted);
  }
  int64_t hits = 0;
  double chance = 0;
  for (int64_t i : chosen) {
    double ux, uy;
    if (!unit_gradient(test.dx[i], test.dy[i], ux, uy)) continue;
    const int k = query_channel(ux, uy);
    if ((dilated[size_t(i)] >> k) & 1) ++hits;
    chance += carried_cover[k];
  }
  out.share = double(hits) / double(chosen.size());
  out.chance = chance / (double(chosen.size()) * double(region));
  return out;
}

FinalEvidence final_evidence(const JacobianMap& map, const EdgeRasters& templ, const EdgeRasters& test,
                             const DirectionChannels& channels, const RobustMapOptions& options) {
  FinalEvidence ev;
  ev.width = templ.width;
  ev.height = templ.height;
  const int64_t pixels = int64_t(std::max(templ.width, 0)) * std::max(templ.height, 0);
  ev.verified.assign(size_t(pixels), 0);
  const std::vector<EdgeSample> all = edge_samples(templ);
  const int64_t n = int64_t(all.size());
  const size_t count = size_t(n);
  std::vector<double> X(count), Y(count), GX(count), GY(count);
  std::vector<uint8_t> ok(size_t(n), 0);
  const double radius2 = options.verify_radius * options.verify_radius;
  parallel_for(0, n, 256, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      const EdgeSample& p = all[size_t(t)];
      double J[4];
      map(p.x, p.y, X[t], Y[t], J);
      carry_gradient(J, p.gx, p.gy, GX[t], GY[t]);
      EdgeHit hit;
      if (!channels.lookup(X[t], Y[t], query_channel(GX[t], GY[t]), hit, options.verify_radius)) continue;
      const double rx = X[t] - hit.x, ry = Y[t] - hit.y;
      ok[size_t(t)] = rx * rx + ry * ry <= radius2 ? 1 : 0;
    }
  });
  for (int64_t t = 0; t < n; ++t) {
    const EdgeSample& p = all[size_t(t)];
    ev.verified[size_t(int64_t(p.y) * templ.width + int64_t(p.x))] = ok[size_t(t)] ? 2 : 1;
  }
  const BackwardEvidence back = backward_evidence(X, Y, GX, GY, test, channels, options);
  ev.backward = back.share;
  ev.backward_chance = back.chance;
  ev.forward_chance = back.forward_chance;
  return ev;
}

bool plausible_area_scale(const JacobianMap& map, const std::vector<EdgeSample>& points,
                          const RobustMapOptions& options) {
  if (points.empty()) return false;
  double cx = 0, cy = 0;
  for (const EdgeSample& p : points) {
    cx += p.x;
    cy += p.y;
  }
  cx /= double(points.size());
  cy /= double(points.size());
  double X, Y, J[4];
  map(cx, cy, X, Y, J);
  const double det = J[0] * J[3] - J[1] * J[2];
  return det > options.min_area_scale && det < options.max_area_scale;
}

BoxEvidence box_evidence(const std::vector<uint8_t>& verified, int32_t width, int32_t height, int64_t left,
                         int64_t top, int64_t right, int64_t bottom) {
  BoxEvidence out;
  if (int64_t(verified.size()) != int64_t(std::max(width, 0)) * std::max(height, 0)) return out;
  const int64_t r0 = std::max<int64_t>(top + 1, 0), r1 = std::min<int64_t>(bottom - 1, height - 1);
  const int64_t c0 = std::max<int64_t>(left + 1, 0), c1 = std::min<int64_t>(right - 1, width - 1);
  for (int64_t r = r0; r <= r1; ++r) {
    for (int64_t c = c0; c <= c1; ++c) {
      const uint8_t v = verified[size_t(r * width + c)];
      out.edge_pixels += v != 0 ? 1 : 0;
      out.verified += v == 2 ? 1 : 0;
    }
  }
  return out;
}

}  // namespace korvane::refine_internal
