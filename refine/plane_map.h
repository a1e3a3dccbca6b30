// Global plane maps (affine and homography) of the robust alignment: the
// minimal affine through three pairs and the edge-to-edge Gauss-Newton pass.
#pragma once

#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "refine/direction_channels.h"
#include "refine/robust_map_options.h"

namespace korvane {

// A template edge point with its unit gradient.
struct EdgeSample {
  double x = 0;
  double y = 0;
  double gx = 0;
  double gy = 0;
};

// A homography with h[8] = 1; affine maps have h[6] = h[7] = 0.
// X = (h0 x + h1 y + h2) / w, Y = (h3 x + h4 y + h5) / w, w = h6 x + h7 y + 1.
struct PlaneMap {
  double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

  void apply(double x, double y, double& X, double& Y) const {
    const double w = h[6] * x + h[7] * y + 1.0;
    X = (h[0] * x + h[1] * y + h[2]) / w;
    Y = (h[3] * x + h[4] * y + h[5]) / w;
  }
  // J = [[dX/dx, dX/dy], [dY/dx, dY/dy]] as {a, b, c, d}.
  void jacobian(double x, double y, double J[4]) const {
    const double w = h[6] * x + h[7] * y + 1.0;
    double X, Y;
    apply(x, y, X, Y);
    J[0] = (h[0] - X * h[6]) / w;
    J[1] = (h[1] - X * h[7]) / w;
    J[2] = (h[3] - Y * h[6]) / w;
    J[3] = (h[4] - Y * h[7]) / w;
  }
};

// The affine map carrying p[k] onto q[k] (k = 0, 1, 2). Returns false, and
// leaves out unchanged, when the system [x y 1] has |det| <= 1e-6 (the three
// points are all but collinear) or the linear part's determinant lies outside
// the open interval (options.min_area_scale, options.max_area_scale): no
// reflections, no implausible change of size.
bool affine_from_three_pairs(const double p[3][2], const double q[3][2], const RobustMapOptions& options,
                             PlaneMap& out);

// The direction a template gradient (gx, gy) takes under a map with Jacobian
// J = {a, b, c, d}: (d gx - c gy, -b gx + a gy) * sign(det J), not normalised.
inline void carry_gradient(const double J[4], double gx, double gy, double& ox, double& oy) {
  const double det = J[0] * J[3] - J[1] * J[2];
  const double s = det < 0 ? -1.0 : 1.0;
  ox = s * (J[3] * gx - J[2] * gy);
  oy = s * (-J[1] * gx + J[0] * gy);
}

struct IcpResult {
  int64_t inliers = 0;
  bool updated = false;  // false: fewer than options.min_inliers inliers or a singular step
};

// One Gauss-Newton pass at radius tau over points[0], points[stride], ...
// (a stride below 1 counts as 1): each point is mapped, its gradient
// carried by the map's Jacobian picks the channel, and the nearest edge e
// with |H(p) - e| < tau is an inlier. The step minimises
// sum (n(e).(H(p) - e))^2 + w sum |H(p) - e|^2, w =
// options.point_to_point_weight, over the 6 affine or 8 homography
// parameters, the normal matrix scaled to unit diagonal. With fewer than
// options.min_inliers inliers, a singular system or a non-finite result the
// map is left as it was. Sums run over fixed blocks combined in order, so the
// result does not depend on the thread count (the blocks run on the worker
// pool, or inline inside an outer parallel loop).
IcpResult icp_pass(PlaneMap& map, bool homography, const std::vector<EdgeSample>& points, int64_t stride,
                   double tau, const DirectionChannels& channels, const RobustMapOptions& options);

// The global schedules: affine passes at options.affine_radii, then
// homography passes at options.homography_radii. Radii above
// options.coarse_radius use every k-th point, k = max(1, |points| /
// options.coarse_points). A schedule ends at its first pass without an
// update.
void global_icp(PlaneMap& map, const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                const RobustMapOptions& options);

// global_icp of every map, each ending as it would on its own: the maps'
// passes go in rounds, one pass of every map whose schedules go on, all
// their blocks in one parallel loop, so that a few maps keep the whole pool
// busy.
void global_icp_all(std::vector<PlaneMap>& maps, const std::vector<EdgeSample>& points,
                    const DirectionChannels& channels, const RobustMapOptions& options);

// Number of points whose mapped position lies within options.verify_radius
// of an edge of the channel their carried gradient picks.
int64_t verified_count(const PlaneMap& map, const std::vector<EdgeSample>& points,
                       const DirectionChannels& channels, const RobustMapOptions& options);

// The block size of the fixed-order reductions. Not a tuning value: it only
// fixes the order of the sums, and so the result's bits.
inline constexpr int64_t kReductionBlock = 128;

// The verification count under any map: map_point(point, index, X, Y, J)
// gives a point's mapped position and the map's Jacobian there; a point
// counts when the nearest edge of the channel its carried gradient picks lies
// within radius (inclusive). Counted in fixed blocks, so the total does not
// depend on the thread count.
template <class MapPoint>
int64_t count_verified(const std::vector<EdgeSample>& points, const DirectionChannels& channels, double radius,
                       const MapPoint& map_point) {
  const double radius2 = radius * radius;
  const int64_t n = int64_t(points.size());
  std::vector<int64_t> counts(block_count(n, kReductionBlock), 0);
  for_each_block(n, kReductionBlock, [&](int64_t b, int64_t begin, int64_t end) {
    int64_t c = 0;
    for (int64_t t = begin; t < end; ++t) {
      const EdgeSample& p = points[t];
      double X, Y, J[4], dx, dy;
      map_point(p, t, X, Y, J);
      carry_gradient(J, p.gx, p.gy, dx, dy);
      EdgeHit e;
      if (!channels.lookup(X, Y, query_channel(dx, dy), e, radius)) continue;
      const double rx = X - e.x, ry = Y - e.y;
      if (rx * rx + ry * ry <= radius2) ++c;
    }
    counts[b] = c;
  });
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  return total;
}

}  // namespace korvane
