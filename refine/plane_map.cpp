#include "refine/plane_map.h"

#include <array>
#include <cmath>

#include "core/parallel.h"
#include "refine/dense_solve.h"

namespace korvane {

bool affine_from_three_pairs(const double p[3][2], const double q[3][2], const RobustMapOptions& options,
                             PlaneMap& out) {
  const double x0 = p[0][0], y0 = p[0][1], x1 = p[1][0], y1 = p[1][1], x2 = p[2][0], y2 = p[2][1];
  const double det = x0 * (y1 - y2) - y0 * (x1 - x2) + (x1 * y2 - x2 * y1);
  if (!(std::abs(det) > 1e-6)) return false;
  // Cramer's rule on [x y 1] [u v w]^T = r for each output coordinate.
  double coef[2][3];
  for (int k = 0; k < 2; ++k) {
    const double r0 = q[0][k], r1 = q[1][k], r2 = q[2][k];
    const double du = r0 * (y1 - y2) - y0 * (r1 - r2) + (r1 * y2 - r2 * y1);
    const double dv = x0 * (r1 - r2) - r0 * (x1 - x2) + (x1 * r2 - x2 * r1);
    const double dw = x0 * (y1 * r2 - y2 * r1) - y0 * (x1 * r2 - x2 * r1) + r0 * (x1 * y2 - x2 * y1);
    coef[k][0] = du / det;
    coef[k][1] = dv / det;
    coef[k][2] = dw / det;
  }
  const double linear_det = coef[0][0] * coef[1][1] - coef[0][1] * coef[1][0];
  if (!(linear_det > options.min_area_scale && linear_det < options.max_area_scale)) return false;
  PlaneMap m;
  m.h[0] = coef[0][0];
  m.h[1] = coef[0][1];
  m.h[2] = coef[0][2];
  m.h[3] = coef[1][0];
  m.h[4] = coef[1][1];
  m.h[5] = coef[1][2];
  out = m;
  return true;
}

namespace {

constexpr int kMaxParams = 8;
constexpr int kPacked = kMaxParams * (kMaxParams + 1) / 2;

struct NormalBlock {
  std::array<double, kPacked> m{};
  std::array<double, kMaxParams> g{};
  int64_t inliers = 0;
};

}  // namespace

IcpResult icp_pass(PlaneMap& map, bool homography, const std::vector<EdgeSample>& points, int64_t stride,
                   double tau, const DirectionChannels& channels, const RobustMapOptions& options) {
  const double weight = options.point_to_point_weight;
  const int np = homography ? 8 : 6;
  stride = std::max<int64_t>(stride, 1);
  const int64_t n = block_count(int64_t(points.size()), stride);
  std::vector<NormalBlock> blocks(block_count(n, kReductionBlock));
  const double tau2 = tau * tau;
  const PlaneMap h = map;
  for_each_block(n, kReductionBlock, [&](int64_t b, int64_t begin, int64_t end) {
    NormalBlock& acc = blocks[b];
    for (int64_t t = begin; t < end; ++t) {
      const EdgeSample& p = points[t * stride];
      const double w = h.h[6] * p.x + h.h[7] * p.y + 1.0;
      if (!(w > 0)) continue;
      double X, Y, J[4], dx, dy;
      h.apply(p.x, p.y, X, Y);
      h.jacobian(p.x, p.y, J);
      carry_gradient(J, p.gx, p.gy, dx, dy);
      EdgeHit e;
      if (!channels.lookup(X, Y, query_channel(dx, dy), e, tau)) continue;
      const double rx = X - e.x, ry = Y - e.y;
      if (!(rx * rx + ry * ry < tau2)) continue;
      ++acc.inliers;
      double jx[kMaxParams] = {p.x / w, p.y / w, 1.0 / w, 0, 0, 0, -X * p.x / w, -X * p.y / w};
      double jy[kMaxParams] = {0, 0, 0, p.x / w, p.y / w, 1.0 / w, -Y * p.x / w, -Y * p.y / w};
      double a[kMaxParams];
      for (int i = 0; i < np; ++i) a[i] = e.nx * jx[i] + e.ny * jy[i];
      const double r1 = e.nx * rx + e.ny * ry;
      int k = 0;
      for (int i = 0; i < np; ++i) {
        for (int j = i; j < np; ++j, ++k)
          acc.m[k] += a[i] * a[j] + weight * (jx[i] * jx[j] + jy[i] * jy[j]);
        acc.g[i] += a[i] * r1 + weight * (jx[i] * rx + jy[i] * ry);
      }
    }
  });
  NormalBlock total;
  for (const NormalBlock& blk : blocks) {
    for (int k = 0; k < kPacked; ++k) total.m[k] += blk.m[k];
    for (int i = 0; i < kMaxParams; ++i) total.g[i] += blk.g[i];
    total.inliers += blk.inliers;
  }
  IcpResult result;
  result.inliers = total.inliers;
  if (total.inliers < options.min_inliers) return result;
  // Unit-diagonal scaling, then the Gauss-Newton step.
  std::vector<double> a(np * np), rhs(np);
  double scale[kMaxParams];
  int k = 0;
  for (int i = 0; i < np; ++i) {
    for (int j = i; j < np; ++j, ++k) a[i * np + j] = a[j * np + i] = total.m[k];
  }
  for (int i = 0; i < np; ++i) {
    if (!(a[i * np + i] > 0)) return result;
    scale[i] = 1.0 / std::sqrt(a[i * np + i]);
  }
  for (int i = 0; i < np; ++i) {
    for (int j = 0; j < np; ++j) a[i * np + j] *= scale[i] * scale[j];
    rhs[i] = -total.g[i] * scale[i];
  }
  if (!cholesky_solve(a, np, rhs, 1)) return result;
  PlaneMap next = map;
  for (int i = 0; i < np; ++i) next.h[i] += rhs[i] * scale[i];
  for (double v : next.h)
    if (!std::isfinite(v)) return result;
  map = next;
  result.updated = true;
  return result;
}

void global_icp(PlaneMap& map, const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                const RobustMapOptions& options) {
  const int64_t coarse_stride = std::max<int64_t>(1, int64_t(points.size()) / options.coarse_points);
  for (const bool homography : {false, true}) {
    for (double tau : homography ? options.homography_radii : options.affine_radii) {
      const int64_t stride = tau > options.coarse_radius ? coarse_stride : 1;
      if (!icp_pass(map, homography, points, stride, tau, channels, options).updated) break;
    }
  }
}

int64_t verified_count(const PlaneMap& map, const std::vector<EdgeSample>& points,
                       const DirectionChannels& channels, const RobustMapOptions& options) {
  return count_verified(points, channels, options.verify_radius,
                        [&](const EdgeSample& p, int64_t, double& X, double& Y, double J[4]) {
                          map.apply(p.x, p.y, X, Y);
                          map.jacobian(p.x, p.y, J);
                        });
}

}  // namespace korvane
