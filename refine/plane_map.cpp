/*
 * Fits plane maps that carry template edge points onto test edges. Three point pairs give an
 * affine map outright, while a given map is improved by Gauss-Newton passes. In a pass,
 * accumulate_pass gathers normal equations into separate blocks, then pass_step sums the blocks in
 * order, solves, and writes the map only when the step is usable. Single passes and whole
 * schedules share these two helpers, and both finish the parallel accumulation before any map
 * changes. Counting verified points only reads the map.
 */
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
  // The negated comparison also rejects a NaN determinant. For (0, 0), (100, 0), (0, 100) det is
  // 10000; for points on one line it is 0.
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
  // Both bounds are exclusive and a NaN fails too. out is written only after this check, so a
  // rejected triple leaves the caller's map intact.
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
// Entries in the upper triangle of the symmetric matrix: 8 * 9 / 2 = 36. An affine pass fills only
// the first 6 * 7 / 2 = 21 and the rest stay zero.
constexpr int kPacked = kMaxParams * (kMaxParams + 1) / 2;

struct NormalBlock {
  // Upper triangle, row by row, packed for the pass's own parameter count. Writer and reader must
  // therefore agree on homography, or the entries land in the wrong cells.
  std::array<double, kPacked> m{};
  std::array<double, kMaxParams> g{};
  int64_t inliers = 0;
};

// One pass's normal equations over the points of [begin, end) of the
// strided list, added into acc.
void accumulate_pass(const PlaneMap& h, bool homography, const std::vector<EdgeSample>& points, int64_t stride,
                     double tau, const DirectionChannels& channels, const RobustMapOptions& options, int64_t begin,
                     int64_t end, NormalBlock& acc) {
  const double weight = options.point_to_point_weight;
  const int np = homography ? 8 : 6;
  const double tau2 = tau * tau;
  for (int64_t t = begin; t < end; ++t) {
    const EdgeSample& p = points[t * stride];
    const double w = h.h[6] * p.x + h.h[7] * p.y + 1.0;
    // Skips points on or beyond the map's line at infinity, and NaN, before anything is divided by
    // w.
    if (!(w > 0)) continue;
    double X, Y, J[4], dx, dy;
    h.apply(p.x, p.y, X, Y);
    h.jacobian(p.x, p.y, J);
    carry_gradient(J, p.gx, p.gy, dx, dy);
    EdgeHit e;
    if (!channels.lookup(X, Y, query_channel(dx, dy), e, tau)) continue;
    const double rx = X - e.x, ry = Y - e.y;
    // Strict, so an edge at exactly tau is no inlier, unlike the inclusive test in count_verified.
    if (!(rx * rx + ry * ry < tau2)) continue;
    ++acc.inliers;
    // Derivatives of X and Y by h0 to h7. The last two columns come from the quotient rule, dX/dh6
    // = -X x / w; an affine pass stops at np = 6 and never reads them.
    double jx[kMaxParams] = {p.x / w, p.y / w, 1.0 / w, 0, 0, 0, -X * p.x / w, -X * p.y / w};
    double jy[kMaxParams] = {0, 0, 0, p.x / w, p.y / w, 1.0 / w, -Y * p.x / w, -Y * p.y / w};
    double a[kMaxParams];
    for (int i = 0; i < np; ++i) a[i] = e.nx * jx[i] + e.ny * jy[i];
    const double r1 = e.nx * rx + e.ny * ry;
    int k = 0;
    for (int i = 0; i < np; ++i) {
      // k runs on through the rows: with np = 6, row 0 takes entries 0 to 5 and row 1 takes 6 to
      // 10. The first term is the error along the edge normal, the second the weighted full
      // distance.
      for (int j = i; j < np; ++j, ++k) acc.m[k] += a[i] * a[j] + weight * (jx[i] * jx[j] + jy[i] * jy[j]);
      acc.g[i] += a[i] * r1 + weight * (jx[i] * rx + jy[i] * ry);
    }
  }
}

// The pass's step from its blocks' sums, combined in block order.
IcpResult pass_step(PlaneMap& map, bool homography, const NormalBlock* blocks, int64_t count,
                    const RobustMapOptions& options) {
  const int np = homography ? 8 : 6;
  NormalBlock total;
  for (int64_t b = 0; b < count; ++b) {
    const NormalBlock& blk = blocks[b];
    // Floating-point sums depend on their order, so the blocks are added by index and not as
    // threads finish.
    for (int k = 0; k < kPacked; ++k) total.m[k] += blk.m[k];
    for (int i = 0; i < kMaxParams; ++i) total.g[i] += blk.g[i];
    total.inliers += blk.inliers;
  }
  IcpResult result;
  result.inliers = total.inliers;
  // The inlier count is still reported, with updated left false.
  if (total.inliers < options.min_inliers) return result;
  // Unit-diagonal scaling, then the Gauss-Newton step.
  std::vector<double> a(np * np), rhs(np);
  double scale[kMaxParams];
  int k = 0;
  for (int i = 0; i < np; ++i) {
    // Unpacks in the same order as accumulate_pass packed, mirroring each entry into the lower
    // triangle.
    for (int j = i; j < np; ++j, ++k) a[i * np + j] = a[j * np + i] = total.m[k];
  }
  for (int i = 0; i < np; ++i) {
    // A zero or NaN diagonal means the inliers do not constrain this parameter; leaving here keeps
    // the square root and division valid.
    if (!(a[i * np + i] > 0)) return result;
    scale[i] = 1.0 / std::sqrt(a[i * np + i]);
  }
  for (int i = 0; i < np; ++i) {
    // With D the diagonal of scales, this solves (D A D) y = -D g, and the step is D y. A diagonal
    // entry of 4 gets scale 0.5 and becomes 4 * 0.25 = 1.
    for (int j = 0; j < np; ++j) a[i * np + j] *= scale[i] * scale[j];
    rhs[i] = -total.g[i] * scale[i];
  }
  if (!cholesky_solve(a, np, rhs, 1)) return result;
  PlaneMap next = map;
  // rhs now holds the solution y, and scale turns it back into parameter units. An affine step
  // touches only h0 to h5, so h6 and h7 keep their exact values.
  for (int i = 0; i < np; ++i) next.h[i] += rhs[i] * scale[i];
  // Checked on the copy, so an overflow in one entry cannot leave map half updated.
  for (double v : next.h)
    if (!std::isfinite(v)) return result;
  map = next;
  result.updated = true;
  return result;
}

}  // namespace

IcpResult icp_pass(PlaneMap& map, bool homography, const std::vector<EdgeSample>& points, int64_t stride,
                   double tau, const DirectionChannels& channels, const RobustMapOptions& options) {
  stride = std::max<int64_t>(stride, 1);
  const int64_t n = block_count(int64_t(points.size()), stride);
  // One accumulator per block, so parallel blocks never write to the same sums.
  std::vector<NormalBlock> blocks(block_count(n, kReductionBlock));
  const PlaneMap h = map;
  for_each_block(n, kReductionBlock, [&](int64_t b, int64_t begin, int64_t end) {
    accumulate_pass(h, homography, points, stride, tau, channels, options, begin, end, blocks[b]);
  });
  return pass_step(map, homography, blocks.data(), int64_t(blocks.size()), options);
}

void global_icp(PlaneMap& map, const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                const RobustMapOptions& options) {
  std::vector<PlaneMap> maps{map};
  global_icp_all(maps, points, channels, options);
  map = maps[0];
}

void global_icp_all(std::vector<PlaneMap>& maps, const std::vector<EdgeSample>& points,
                    const DirectionChannels& channels, const RobustMapOptions& options) {
  // The division rounds down, so a coarse pass may use more points than asked: 1000 points with
  // coarse_points 300 give stride 3 and 334 points.
  const int64_t coarse_stride = std::max<int64_t>(1, int64_t(points.size()) / options.coarse_points);
  // Where each map is in its schedules: the homography schedule or not, the
  // pass within it, and whether both are over.
  struct Place {
    bool homography = false;
    size_t pass = 0;
    bool done = false;
  };
  const auto radii = [&](bool homography) -> const std::vector<double>& {
    return homography ? options.homography_radii : options.affine_radii;
  };
  // Past the end of a schedule (or at a pass without an update), the next
  // schedule begins.
  const auto settle = [&](Place& at) {
    // A loop, because either schedule may be empty: an empty affine one leads to the homography
    // one, and if that is empty too the map is done and stays as given.
    while (!at.done && at.pass >= radii(at.homography).size()) {
      if (at.homography) {
        at.done = true;
      } else {
        at.homography = true;
        at.pass = 0;
      }
    }
  };
  std::vector<Place> places(maps.size());
  // Needed before the first round, which indexes the radii by pass without checking the range.
  for (Place& at : places) settle(at);
  // Each round runs the next pass of every map whose schedules go on, all
  // their blocks in one parallel loop.
  struct Work {
    size_t map;
    double tau;
    // The work owns blocks [first_block, first_block + blocks) of the round's shared array.
    int64_t stride, n, first_block, blocks;
  };
  std::vector<Work> round;
  std::vector<NormalBlock> blocks;
  std::vector<PlaneMap> before;
  for (;;) {
    round.clear();
    int64_t total_blocks = 0;
    for (size_t m = 0; m < maps.size(); ++m) {
      if (places[m].done) continue;
      Work w;
      w.map = m;
      w.tau = radii(places[m].homography)[places[m].pass];
      w.stride = w.tau > options.coarse_radius ? coarse_stride : 1;
      w.n = block_count(int64_t(points.size()), w.stride);
      w.first_block = total_blocks;
      w.blocks = block_count(w.n, kReductionBlock);
      total_blocks += w.blocks;
      round.push_back(w);
    }
    if (round.empty()) break;
    // Zeroed each round, since accumulate_pass adds to what is there.
    blocks.assign(size_t(total_blocks), NormalBlock{});
    before = maps;
    parallel_for(0, total_blocks, 1, [&](int64_t b0, int64_t b1) {
      size_t r = 0;
      for (int64_t b = b0; b < b1; ++b) {
        while (b >= round[r].first_block + round[r].blocks) ++r;
        const Work& w = round[r];
        const int64_t k = b - w.first_block;
        accumulate_pass(before[w.map], places[w.map].homography, points, w.stride, w.tau, channels, options,
                        k * kReductionBlock, std::min(w.n, (k + 1) * kReductionBlock), blocks[size_t(b)]);
      }
    });
    for (const Work& w : round) {
      Place& at = places[w.map];
      // Must run before at moves on: the blocks were packed for the current schedule's parameter
      // count.
      const bool updated =
          pass_step(maps[w.map], at.homography, blocks.data() + w.first_block, w.blocks, options).updated;
      if (updated) {
        ++at.pass;
      } else {
        // Ends only the current schedule. A failed affine pass still goes on to the homography
        // passes, from the map as it stood.
        at.pass = radii(at.homography).size();
      }
      settle(at);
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
