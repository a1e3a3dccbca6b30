// What the final map of the robust stage says about itself: every template
// edge pixel carried through it and checked against the test edges (the
// forward evidence, kept per pixel for the confidence of a located box), and
// the test edges checked against the carried template edges (the backward
// share). Together they give the bounded quality figure.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "core/parallel.h"
#include "refine/refine_internal.h"

namespace korvane::refine_internal {

namespace {

double cross(const HullPoint& o, const HullPoint& a, const HullPoint& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Leaves out the points that lie strictly inside the polygon of the extreme
// points in eight directions, by more than a millionth of a pixel: they lie
// as far inside the hull, so they are never its vertices and never take a
// vertex off the chain (the rounding of a turn is far smaller), and the
// hull is the same from far fewer points to sort.
void drop_inner_points(std::vector<HullPoint>& p) {
  if (p.size() < 16) return;
  constexpr double kDirections[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  HullPoint extreme[8];
  double best[8];
  for (int d = 0; d < 8; ++d) {
    extreme[d] = p[0];
    best[d] = kDirections[d][0] * p[0].x + kDirections[d][1] * p[0].y;
  }
  for (const HullPoint& q : p) {
    for (int d = 0; d < 8; ++d) {
      const double v = kDirections[d][0] * q.x + kDirections[d][1] * q.y;
      if (v > best[d]) {
        best[d] = v;
        extreme[d] = q;
      }
    }
  }
  // In the order of their directions they go round counter-clockwise.
  std::vector<HullPoint> polygon;
  for (const HullPoint& e : extreme) {
    if (polygon.empty() || e.x != polygon.back().x || e.y != polygon.back().y) polygon.push_back(e);
  }
  while (polygon.size() > 1 && polygon.back().x == polygon.front().x && polygon.back().y == polygon.front().y)
    polygon.pop_back();
  if (polygon.size() < 3) return;
  std::vector<double> margin(polygon.size());
  for (size_t e = 0; e < polygon.size(); ++e) {
    const HullPoint& a = polygon[e];
    const HullPoint& b = polygon[(e + 1) % polygon.size()];
    margin[e] = 1e-6 * std::hypot(b.x - a.x, b.y - a.y);  // the turn is the distance times |ab|
  }
  p.erase(std::remove_if(p.begin(), p.end(),
                         [&](const HullPoint& q) {
                           for (size_t e = 0; e < polygon.size(); ++e) {
                             if (!(cross(polygon[e], polygon[(e + 1) % polygon.size()], q) > margin[e])) return false;
                           }
                           return true;
                         }),
          p.end());
}

}  // namespace

std::vector<HullPoint> convex_hull(std::vector<HullPoint> p) {
  drop_inner_points(p);
  return monotone_chain(std::move(p));
}

std::vector<HullPoint> monotone_chain(std::vector<HullPoint> p) {
  std::sort(p.begin(), p.end(), [](const HullPoint& a, const HullPoint& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  p.erase(std::unique(p.begin(), p.end(), [](const HullPoint& a, const HullPoint& b) { return a.x == b.x && a.y == b.y; }),
          p.end());
  if (p.size() < 3) return p;
  // The chain as a stack: it holds the hull so far, far fewer points than
  // the input.
  std::vector<HullPoint> h;
  for (size_t i = 0; i < p.size(); ++i) {
    while (h.size() >= 2 && cross(h[h.size() - 2], h.back(), p[i]) <= 0) h.pop_back();
    h.push_back(p[i]);
  }
  for (size_t i = p.size() - 1, t = h.size() + 1; i-- > 0;) {
    while (h.size() >= t && cross(h[h.size() - 2], h.back(), p[i]) <= 0) h.pop_back();
    h.push_back(p[i]);
  }
  h.pop_back();
  return h;
}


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

// The template edges as the final map carries them, as the backward
// evidence reads them: the finite mapped positions (in any order: only their
// hull is used), the test-sized raster of the channel bits they carry to
// their nearest pixels, and how often each query channel is asked.
struct CarriedEdges {
  std::vector<HullPoint> mapped;
  std::vector<uint8_t> member;
  int64_t asked[kChannelCount] = {};
  int64_t asked_total = 0;
};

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

namespace {

// The backward evidence of a map, from the carried template edge pixels:
// - share: the share of the test's edge pixels (those with a gradient inside
//   the convex hull of the mapped template edge pixels, thinned evenly in
//   raster order to options.max_backward_points) that have a compatible
//   mapped template edge pixel within 1.5 px. The mapped pixels are
//   rasterised at their nearest pixel into the two direction channels of
//   their carried gradient, each channel is dilated by the 3 x 3 square (the
//   disc of radius 1.5), and a test pixel looks up the channel its own
//   gradient picks (query_channel), i.e. mapped edges within +-67.5 deg;
// - chance: the share those test pixels would reach wherever they were in
//   the hull (the dilated channels' cover of the hull, weighted by the
//   channels the test pixels ask);
// - forward_chance: likewise the share of the carried template edges that
//   the verification rule would pass wherever they were in the hull (the
//   cover of the hull by test edges of each channel within 1.5 px, weighted
//   by the channels the carried edges ask).
// All 0 when nothing counts (no hull, no test pixel in it).
struct BackwardEvidence {
  double share = 0;
  double chance = 0;
  double forward_chance = 0;
};

BackwardEvidence backward_evidence(CarriedEdges carried, const EdgeRasters& test, const DirectionChannels& channels,
                                   const RobustMapOptions& options) {
  BackwardEvidence out;
  const int32_t w = test.width, h = test.height;
  if (w <= 0 || h <= 0 || !test.edges || !test.dx || !test.dy) return out;
  double asked[kChannelCount];
  for (int k = 0; k < kChannelCount; ++k) asked[k] = double(carried.asked[k]);
  const double asked_total = double(carried.asked_total);

  // The carried channel bits dilated by the 3 x 3 square, in place: along
  // the rows, then down blocks of columns, each remembering the row above
  // as it was.
  std::vector<uint8_t>& dilated = carried.member;
  parallel_for(0, h, 16, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      uint8_t* row = dilated.data() + size_t(r * w);
      uint8_t left = 0;
      for (int32_t c = 0; c < w; ++c) {
        const uint8_t here = row[c];
        row[c] = uint8_t(left | here | (c + 1 < w ? row[c + 1] : 0));
        left = here;
      }
    }
  });
  constexpr int32_t kColumns = 64;
  parallel_for(0, (w + kColumns - 1) / kColumns, 1, [&](int64_t b0, int64_t b1) {
    uint8_t above[kColumns];
    for (int64_t b = b0; b < b1; ++b) {
      const int32_t c0 = int32_t(b) * kColumns, c1 = std::min(w, c0 + kColumns);
      std::fill(above, above + kColumns, uint8_t(0));
      for (int64_t r = 0; r < h; ++r) {
        uint8_t* row = dilated.data() + size_t(r * w);
        const uint8_t* next = r + 1 < h ? row + w : nullptr;
        for (int32_t c = c0; c < c1; ++c) {
          const uint8_t here = row[c];
          row[c] = uint8_t(above[c - c0] | here | (next ? next[c] : 0));
          above[c - c0] = here;
        }
      }
    }
  });

  // The test edge pixels with a gradient inside the hull of the mapped
  // pixels, row by row between the hull's crossings of the row.
  const std::vector<HullPoint> hull = convex_hull(std::move(carried.mapped));
  if (hull.size() < 3) return out;
  // Chance: the share of the hull's pixels within 1.5 px of a test edge of
  // each channel, and within the dilated carried template edges of each.
  // Counted in bands of rows (whole counts, so the sums do not depend on
  // the bands), with each row's span and its number of counted test pixels.
  auto counted = [&](int64_t i) { return test.edges[i] && (test.dx[i] != 0 || test.dy[i] != 0); };
  struct Span {
    int32_t c0 = 0, c1 = -1;
  };
  std::vector<Span> spans(static_cast<size_t>(h));
  std::vector<int64_t> row_counted(static_cast<size_t>(h), 0);
  constexpr int32_t kRows = 16;
  constexpr int kSums = 2 * kChannelCount + 1;
  const int64_t bands = (h + kRows - 1) / kRows;
  std::vector<int64_t> sums(size_t(bands) * kSums, 0);
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      int64_t* sum = sums.data() + size_t(b) * kSums;
      for (int32_t r = int32_t(b) * kRows; r < std::min(h, int32_t(b + 1) * kRows); ++r) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (size_t e = 0; e < hull.size(); ++e) {
          const HullPoint& a = hull[e];
          const HullPoint& z = hull[(e + 1) % hull.size()];
          if (r < std::min(a.y, z.y) || r > std::max(a.y, z.y)) continue;
          if (a.y == z.y) {
            lo = std::min({lo, a.x, z.x});
            hi = std::max({hi, a.x, z.x});
            continue;
          }
          const double cx = a.x + (r - a.y) * (z.x - a.x) / (z.y - a.y);
          lo = std::min(lo, cx);
          hi = std::max(hi, cx);
        }
        if (!(lo <= hi)) continue;
        Span& span = spans[size_t(r)];
        span.c0 = int32_t(std::max(0.0, std::ceil(lo)));
        span.c1 = int32_t(std::min(double(w - 1), std::floor(hi)));
        for (int32_t c = span.c0; c <= span.c1; ++c) {
          const int64_t i = int64_t(r) * w + c;
          if (counted(i)) ++row_counted[size_t(r)];
          ++sum[2 * kChannelCount];
          for (int k = 0; k < kChannelCount; ++k) {
            sum[k] += channels.capped_distance2(c, r, k) <= 2 ? 1 : 0;
            sum[kChannelCount + k] += (dilated[size_t(i)] >> k) & 1;
          }
        }
      }
    }
  });
  int64_t test_count[kChannelCount] = {}, carried_count[kChannelCount] = {};
  int64_t region = 0, total = 0;
  for (int64_t b = 0; b < bands; ++b) {
    const int64_t* sum = sums.data() + size_t(b) * kSums;
    for (int k = 0; k < kChannelCount; ++k) {
      test_count[k] += sum[k];
      carried_count[k] += sum[kChannelCount + k];
    }
    region += sum[2 * kChannelCount];
  }
  for (int32_t r = 0; r < h; ++r) total += row_counted[size_t(r)];
  double test_cover[kChannelCount], carried_cover[kChannelCount];
  for (int k = 0; k < kChannelCount; ++k) {
    test_cover[k] = double(test_count[k]);
    carried_cover[k] = double(carried_count[k]);
  }
  if (region > 0 && asked_total > 0) {
    double chance = 0;
    for (int k = 0; k < kChannelCount; ++k) chance += asked[k] * test_cover[k];
    out.forward_chance = chance / (asked_total * double(region));
  }
  if (total == 0) return out;
  // The counted test pixels in raster order, thinned evenly when there are
  // more than options.max_backward_points; found again row by row.
  const bool thinned = total > options.max_backward_points && options.max_backward_points >= 2;
  const std::vector<int64_t> picked = thinned ? evenly_spaced(total, options.max_backward_points) : std::vector<int64_t>{};
  const int64_t chosen = thinned ? int64_t(picked.size()) : total;
  int64_t hits = 0;
  double chance = 0;
  auto check = [&](int64_t i) {
    double ux, uy;
    if (!unit_gradient(test.dx[i], test.dy[i], ux, uy)) return;
    const int k = query_channel(ux, uy);
    if ((dilated[size_t(i)] >> k) & 1) ++hits;
    chance += carried_cover[k];
  };
  size_t next = 0;
  int64_t start = 0;
  for (int32_t r = 0; r < h && (!thinned || next < picked.size()); ++r) {
    const int64_t end = start + row_counted[size_t(r)];
    if (end > start && (!thinned || picked[next] < end)) {
      int64_t j = start;
      for (int32_t c = spans[size_t(r)].c0; c <= spans[size_t(r)].c1; ++c) {
        const int64_t i = int64_t(r) * w + c;
        if (!counted(i)) continue;
        if (!thinned) {
          check(i);
        } else {
          for (; next < picked.size() && picked[next] == j; ++next) check(i);
        }
        ++j;
      }
    }
    start = end;
  }
  out.share = double(hits) / double(chosen);
  out.chance = chance / (double(chosen) * double(region));
  return out;
}

}  // namespace

FinalEvidence final_evidence(const JacobianMap& map, const EdgeRasters& templ, const EdgeRasters& test,
                             const DirectionChannels& channels, const RobustMapOptions& options, bool keep_verified) {
  FinalEvidence ev;
  ev.width = templ.width;
  ev.height = templ.height;
  const int32_t tw = std::max(templ.width, 0), th = std::max(templ.height, 0);
  const int64_t pixels = int64_t(tw) * th;
  const int64_t verified_stride = verified_row_bytes(tw);
  if (keep_verified) ev.verified.assign(size_t(verified_stride * th), 0);
  const int32_t w = test.width, h = test.height;
  const bool have_test = w > 0 && h > 0 && test.edges && test.dx && test.dy;

  // The template edge pixels with a gradient, counted per band of rows so
  // that each band writes its carried positions at its own offset.
  constexpr int32_t kRows = 16;
  const int64_t bands = (th + kRows - 1) / kRows;
  std::vector<int64_t> offset(size_t(bands) + 1, 0);
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      int64_t n = 0;
      const int64_t i0 = b * kRows * tw, i1 = std::min<int64_t>(pixels, (b + 1) * kRows * tw);
      for (int64_t i = i0; i < i1; ++i) n += templ.edges[i] && (templ.dx[i] != 0 || templ.dy[i] != 0) ? 1 : 0;
      offset[size_t(b) + 1] = n;
    }
  });
  for (int64_t b = 0; b < bands; ++b) offset[size_t(b) + 1] += offset[size_t(b)];

  CarriedEdges carried;
  carried.mapped.resize(size_t(offset[size_t(bands)]));
  if (have_test) carried.member.assign(size_t(int64_t(w) * h), 0);
  std::vector<int64_t> asked(size_t(bands) * (kChannelCount + 1), 0);
  const double radius2 = options.verify_radius * options.verify_radius;
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      int64_t t = offset[size_t(b)];
      int64_t* ask = asked.data() + size_t(b) * (kChannelCount + 1);
      for (int32_t y = int32_t(b) * kRows; y < std::min(th, int32_t(b + 1) * kRows); ++y) {
        for (int32_t x = 0; x < tw; ++x) {
          const int64_t i = int64_t(y) * tw + x;
          if (!templ.edges[i]) continue;
          double gx, gy;
          if (!unit_gradient(templ.dx[i], templ.dy[i], gx, gy)) continue;
          double X, Y, J[4], GX, GY;
          map(x, y, X, Y, J);
          carry_gradient(J, gx, gy, GX, GY);
          carried.mapped[size_t(t++)] = {X, Y};
          if (keep_verified) {
            EdgeHit hit;
            bool ok = false;
            if (channels.lookup(X, Y, query_channel(GX, GY), hit, options.verify_radius)) {
              const double rx = X - hit.x, ry = Y - hit.y;
              ok = rx * rx + ry * ry <= radius2;
            }
            ev.verified[size_t(y * verified_stride + x / 4)] |= uint8_t((ok ? 2u : 1u) << (2 * (x % 4)));
          }
          if (!std::isfinite(X) || !std::isfinite(Y) || (GX == 0 && GY == 0)) continue;
          ++ask[query_channel(GX, GY)];
          ++ask[kChannelCount];
          const double fx = X + 0.5, fy = Y + 0.5;
          if (!have_test || !(fx >= 0.0 && fy >= 0.0 && fx < w && fy < h)) continue;
          const int k = lower_edge_channel(GX, GY);
          // Bands may carry edges to the same test pixel; the bits only add.
          std::atomic_ref<uint8_t>(carried.member[size_t(int64_t(int32_t(fy)) * w + int32_t(fx))])
              .fetch_or(uint8_t((1u << k) | (1u << ((k + 1) % kChannelCount))), std::memory_order_relaxed);
        }
      }
    }
  });
  for (int64_t b = 0; b < bands; ++b) {
    for (int k = 0; k <= kChannelCount; ++k) {
      int64_t& total = k < kChannelCount ? carried.asked[k] : carried.asked_total;
      total += asked[size_t(b) * (kChannelCount + 1) + k];
    }
  }
  std::vector<HullPoint>& mapped = carried.mapped;
  mapped.erase(std::remove_if(mapped.begin(), mapped.end(),
                              [](const HullPoint& p) { return !std::isfinite(p.x) || !std::isfinite(p.y); }),
               mapped.end());
  const BackwardEvidence back = backward_evidence(std::move(carried), test, channels, options);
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
  if (int64_t(verified.size()) != verified_row_bytes(width) * std::max(height, 0)) return out;
  const int64_t r0 = std::max<int64_t>(top + 1, 0), r1 = std::min<int64_t>(bottom - 1, height - 1);
  const int64_t c0 = std::max<int64_t>(left + 1, 0), c1 = std::min<int64_t>(right - 1, width - 1);
  for (int64_t r = r0; r <= r1; ++r) {
    for (int64_t c = c0; c <= c1; ++c) {
      const uint8_t v = verified_code(verified, width, r, c);
      out.edge_pixels += v != 0 ? 1 : 0;
      out.verified += v == 2 ? 1 : 0;
    }
  }
  return out;
}

}  // namespace korvane::refine_internal
