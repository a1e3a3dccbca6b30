#include "refine/robust_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/parallel.h"
#include "refine/dense_solve.h"

namespace korvane {
namespace {

constexpr int kPoolSize = 100;
constexpr int kMinimalSamples = 2000;
constexpr int kRefinedHypotheses = 50;
constexpr int kMaxStarts = 5;
constexpr int kStartCheckStep = 25;
constexpr double kStartSeparation = 8.0;
constexpr int64_t kMaxIcpPoints = 4000;
constexpr double kCellSide = 0.4;
constexpr int64_t kCellMinPoints = 20;
constexpr int64_t kMaxCells = 120;
constexpr double kCellReach = 0.2;
constexpr int kCellStep = 3;
constexpr double kCellContrastGap = 4.5;
constexpr double kCellBending = 0.001;
constexpr double kCellOffsetFloor = 8.0;
constexpr double kCellOffsetSpread = 3.0;
constexpr double kDenseBending = 1e-4;
constexpr double kPointToPointWeight = 0.05;

// round(j (n - 1) / (m - 1)) for j = 0 .. m - 1, in exact integers.
std::vector<int64_t> evenly_spaced(int64_t n, int64_t m) {
  std::vector<int64_t> out(m);
  for (int64_t j = 0; j < m; ++j) out[j] = (2 * j * (n - 1) + (m - 1)) / (2 * (m - 1));
  return out;
}

// f(p) = H(p) + b(p) theta with its Jacobian, from point t of the table.
void spline_point(const PlaneMap& plane, const BasisTable& table, const EdgeSample& p, int64_t t,
                  const std::vector<double>& theta, double& X, double& Y, double J[4]) {
  plane.apply(p.x, p.y, X, Y);
  plane.jacobian(p.x, p.y, J);
  const int k = table.k;
  const double* b = table.b.data() + t * k;
  const double* bx = table.bx.data() + t * k;
  const double* by = table.by.data() + t * k;
  double u = 0, v = 0, ux = 0, uy = 0, vx = 0, vy = 0;
  for (int j = 0; j < k; ++j) {
    const double tx = theta[2 * j], ty = theta[2 * j + 1];
    u += b[j] * tx;
    v += b[j] * ty;
    ux += bx[j] * tx;
    uy += by[j] * tx;
    vx += bx[j] * ty;
    vy += by[j] * ty;
  }
  X += u;
  Y += v;
  J[0] += ux;
  J[1] += uy;
  J[2] += vx;
  J[3] += vy;
}

void require(bool ok, const char* message) {
  if (!ok) throw std::runtime_error(message);
}

}  // namespace

// ---- Hypotheses ---------------------------------------------------------------

std::vector<int> hypothesis_pool(const matrixT<int>& cost, const std::vector<int>& assignment, int n) {
  std::vector<double> ratio(n);
  const uint32_t columns = cost.columns();
  for (int i = 0; i < n; ++i) {
    int smallest = std::numeric_limits<int>::max(), second = std::numeric_limits<int>::max();
    for (uint32_t j = 0; j < columns; ++j) {
      const int c = cost(i, j);
      if (c < smallest) {
        second = smallest;
        smallest = c;
      } else if (c < second) {
        second = c;
      }
    }
    if (columns < 2) second = smallest;
    ratio[i] = double(cost(i, assignment[i])) / double(std::max(second, 1));
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ratio[a] < ratio[b]; });
  order.resize(std::min(n, kPoolSize));
  return order;
}

std::vector<std::array<int, 3>> draw_minimal_samples(int pool_size, int count,
                                                    const std::function<int32_t(int32_t, int32_t)>& random_int) {
  require(pool_size >= 3, "Robust mapping needs at least three matched pairs.");
  constexpr int kMaxRedraws = 10000;
  std::vector<std::array<int, 3>> samples(count);
  for (auto& s : samples) {
    for (int j = 0; j < 3; ++j) {
      for (int attempt = 0;; ++attempt) {
        require(attempt < kMaxRedraws, "The random source gives no distinct indices for robust mapping.");
        int r = random_int(0, pool_size);
        r = std::clamp(r, 0, pool_size - 1);
        bool repeated = false;
        for (int i = 0; i < j; ++i) repeated = repeated || s[i] == r;
        if (!repeated) {
          s[j] = r;
          break;
        }
      }
    }
  }
  return samples;
}

int64_t hypothesis_score(const PlaneMap& affine, const std::vector<ScoredSample>& samples,
                         const DirectionChannels& channels) {
  double J[4];
  affine.jacobian(0, 0, J);
  int64_t score = 0;
  for (const ScoredSample& s : samples) {
    if (!s.valid) continue;
    double X, Y, dx, dy;
    affine.apply(s.x, s.y, X, Y);
    carry_gradient(J, s.gx, s.gy, dx, dy);
    if (!(X + 0.5 >= 0 && Y + 0.5 >= 0 && X + 0.5 < channels.width() && Y + 0.5 < channels.height())) continue;
    if (channels.within_two(int32_t(X + 0.5), int32_t(Y + 0.5), query_channel(dx, dy))) ++score;
  }
  return score;
}

// ---- Global points ------------------------------------------------------------

std::vector<EdgeSample> icp_points(const uint8_t* edges, const int32_t* dx, const int32_t* dy, int32_t width,
                                   int32_t height) {
  std::vector<EdgeSample> all;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int64_t i = int64_t(y) * width + x;
      if (!edges[i]) continue;
      EdgeSample s;
      if (!unit_gradient(dx[i], dy[i], s.gx, s.gy)) continue;
      s.x = x;
      s.y = y;
      all.push_back(s);
    }
  }
  if (int64_t(all.size()) <= kMaxIcpPoints) return all;
  std::vector<EdgeSample> out;
  out.reserve(kMaxIcpPoints);
  for (int64_t i : evenly_spaced(int64_t(all.size()), kMaxIcpPoints)) out.push_back(all[i]);
  return out;
}

// ---- Spline stage -------------------------------------------------------------

SplineBasis spline_frame(const std::vector<EdgeSample>& points) {
  const double n = double(points.size());
  double sx = 0, sy = 0;
  for (const EdgeSample& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const double cx = sx / n, cy = sy / n;
  double s2 = 0;
  for (const EdgeSample& p : points) s2 += (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy);
  const double s0 = std::sqrt(s2 / n);
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const EdgeSample& p : points) {
    const double xn = (p.x - cx) / s0, yn = (p.y - cy) / s0;
    x0 = std::min(x0, xn);
    y0 = std::min(y0, yn);
    x1 = std::max(x1, xn);
    y1 = std::max(y1, yn);
  }
  return SplineBasis(cx, cy, s0, x0, y0, x1, y1);
}

std::vector<SplineCell> cell_search(const PlaneMap& plane, const std::vector<EdgeSample>& points, double s0,
                                    const DirectionChannels& channels) {
  if (points.empty()) return {};
  double min_x = points[0].x, min_y = points[0].y, max_x = min_x, max_y = min_y;
  for (const EdgeSample& p : points) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  const double side = kCellSide * s0;
  const int64_t ncx = int64_t((max_x - min_x) / side) + 1, ncy = int64_t((max_y - min_y) / side) + 1;
  // Group the points by cell (raster order of cells, point order within).
  std::vector<int64_t> cell_of(points.size()), start(ncx * ncy + 1, 0);
  for (size_t t = 0; t < points.size(); ++t) {
    const int64_t ix = std::min(ncx - 1, int64_t((points[t].x - min_x) / side));
    const int64_t iy = std::min(ncy - 1, int64_t((points[t].y - min_y) / side));
    cell_of[t] = iy * ncx + ix;
    ++start[cell_of[t] + 1];
  }
  for (int64_t c = 0; c < ncx * ncy; ++c) start[c + 1] += start[c];
  std::vector<int64_t> members(points.size()), fill(start.begin(), start.end() - 1);
  for (size_t t = 0; t < points.size(); ++t) members[fill[cell_of[t]]++] = int64_t(t);
  std::vector<int64_t> full;
  for (int64_t c = 0; c < ncx * ncy; ++c)
    if (start[c + 1] - start[c] >= kCellMinPoints) full.push_back(c);
  if (int64_t(full.size()) > kMaxCells) {
    std::vector<int64_t> picked;
    for (int64_t i : evenly_spaced(int64_t(full.size()), kMaxCells)) picked.push_back(full[i]);
    full.swap(picked);
  }
  const int reach = int(std::floor(kCellReach * s0 + 0.5));
  const int steps = reach / kCellStep;
  const int span = 2 * steps + 1;

  std::vector<SplineCell> found(full.size());
  std::vector<uint8_t> keep(full.size(), 0);
  parallel_for(0, int64_t(full.size()), 1, [&](int64_t cb, int64_t ce) {
    std::vector<int32_t> px, py;
    std::vector<int> ch;
    std::vector<int64_t> sums(size_t(span) * span);
    for (int64_t c = cb; c < ce; ++c) {
      const int64_t b = start[full[c]], e = start[full[c] + 1];
      px.clear();
      py.clear();
      ch.clear();
      double mx = 0, my = 0;
      for (int64_t m = b; m < e; ++m) {
        const EdgeSample& p = points[members[m]];
        double X, Y, J[4], dx, dy;
        plane.apply(p.x, p.y, X, Y);
        plane.jacobian(p.x, p.y, J);
        carry_gradient(J, p.gx, p.gy, dx, dy);
        px.push_back(round_to_pixel(X));
        py.push_back(round_to_pixel(Y));
        ch.push_back(query_channel(dx, dy));
        mx += p.x;
        my += p.y;
      }
      // Sum of capped squared distances over the cell for offset (ox, oy);
      // the cell's point count is fixed, so sums compare like means.
      auto score = [&](int ox, int oy) {
        int64_t s = 0;
        for (size_t m = 0; m < px.size(); ++m) {
          const int64_t x = int64_t(px[m]) + ox, y = int64_t(py[m]) + oy;
          s += (x < 0 || y < 0 || x >= channels.width() || y >= channels.height())
                   ? 9
                   : channels.capped_distance2(int32_t(x), int32_t(y), ch[m]);
        }
        return s;
      };
      int best = 0;
      for (int j = 0; j < span; ++j) {
        for (int i = 0; i < span; ++i) {
          sums[j * span + i] = score((i - steps) * kCellStep, (j - steps) * kCellStep);
          if (sums[j * span + i] < sums[best]) best = j * span + i;
        }
      }
      const int bx = (best % span - steps) * kCellStep, by = (best / span - steps) * kCellStep;
      int64_t other = -1;
      for (int j = 0; j < span; ++j) {
        for (int i = 0; i < span; ++i) {
          const double dx = (i - steps) * kCellStep - bx, dy = (j - steps) * kCellStep - by;
          if (dx * dx + dy * dy <= kCellContrastGap * kCellContrastGap) continue;
          if (other < 0 || sums[j * span + i] < other) other = sums[j * span + i];
        }
      }
      if (other <= 0) continue;  // no competitor, or a competitor as good as perfect
      const double contrast = 1.0 - double(sums[best]) / double(other);
      if (!(contrast > 0)) continue;
      int rx = bx, ry = by;
      int64_t rbest = sums[best];
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int64_t s = score(bx + dx, by + dy);
          if (s < rbest) {
            rbest = s;
            rx = bx + dx;
            ry = by + dy;
          }
        }
      }
      const double n = double(e - b);
      found[c] = SplineCell{mx / n, my / n, double(rx), double(ry), contrast};
      keep[c] = 1;
    }
  });
  std::vector<SplineCell> out;
  for (size_t c = 0; c < found.size(); ++c)
    if (keep[c]) out.push_back(found[c]);
  return out;
}

std::vector<SplineCell> consistent_cells(const std::vector<SplineCell>& cells) {
  std::vector<double> length(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) length[i] = std::hypot(cells[i].ox, cells[i].oy);
  std::vector<double> sorted = length;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
  const double limit = std::max(kCellOffsetFloor, kCellOffsetSpread * median);
  std::vector<SplineCell> kept;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (length[i] <= limit) kept.push_back(cells[i]);
  }
  return kept;
}

bool fit_cells(const SplineBasis& basis, const std::vector<SplineCell>& cells, std::vector<double>& theta,
               int64_t* cells_used) {
  const int k = basis.size();
  std::vector<std::vector<double>> b(cells.size(), std::vector<double>(k));
  for (size_t c = 0; c < cells.size(); ++c) basis.evaluate(cells[c].x, cells[c].y, b[c].data());
  std::vector<uint8_t> active(cells.size(), 1);
  bool solved = false;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<double> a(size_t(k) * k), rhs(size_t(k) * 2, 0.0);
    const std::vector<double>& e = basis.bending();
    for (size_t i = 0; i < a.size(); ++i) a[i] = kCellBending * e[i];
    int64_t used = 0;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (!active[c]) continue;
      ++used;
      const double w = cells[c].weight;
      const double* bc = b[c].data();
      for (int i = 0; i < k; ++i) {
        const double wbi = w * bc[i];
        for (int j = i; j < k; ++j) a[size_t(i) * k + j] += wbi * bc[j];
        rhs[2 * i] += wbi * cells[c].ox;
        rhs[2 * i + 1] += wbi * cells[c].oy;
      }
    }
    if (!cholesky_solve(a, k, rhs, 2)) break;
    theta = rhs;
    solved = true;
    if (cells_used) *cells_used = used;
    // Keep the cells that agree with the fit.
    std::vector<double> residual(cells.size(), 0.0), kept;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (!active[c]) continue;
      double u = 0, v = 0;
      for (int j = 0; j < k; ++j) {
        u += b[c][j] * theta[2 * j];
        v += b[c][j] * theta[2 * j + 1];
      }
      residual[c] = std::hypot(u - cells[c].ox, v - cells[c].oy);
      kept.push_back(residual[c]);
    }
    std::sort(kept.begin(), kept.end());
    const size_t m = kept.size();
    const double median = m % 2 ? kept[m / 2] : 0.5 * (kept[m / 2 - 1] + kept[m / 2]);
    const double limit = std::max(4.0, 3.0 * median);
    for (size_t c = 0; c < cells.size(); ++c)
      if (active[c] && !(residual[c] < limit)) active[c] = 0;
  }
  return solved;
}

BasisTable basis_table(const SplineBasis& basis, const std::vector<EdgeSample>& points) {
  BasisTable table;
  table.k = basis.size();
  table.bending = basis.bending();
  const size_t n = points.size(), k = size_t(table.k);
  table.b.resize(n * k);
  table.bx.resize(n * k);
  table.by.resize(n * k);
  parallel_for(0, int64_t(n), 64, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t)
      basis.evaluate(points[t].x, points[t].y, table.b.data() + t * k, table.bx.data() + t * k,
                     table.by.data() + t * k);
  });
  return table;
}

void dense_passes(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                  const DirectionChannels& channels, std::vector<double>& theta) {
  static const double kRadii[] = {6, 6, 4, 4, 3, 3, 2, 2, 2, 2};
  const int k = table.k;
  const int64_t n = int64_t(points.size());
  struct Target {
    bool inlier = false;
    double nx = 0, ny = 0, tx = 0, ty = 0;
  };
  std::vector<Target> targets(n);
  const int64_t blocks = block_count(n, kReductionBlock);
  const size_t kk = size_t(k) * k;
  // Per block: XX, XY, YY (upper triangles of K x K) and the two right-hand sides.
  std::vector<double> partial(size_t(blocks) * (3 * kk + 2 * k));
  for (double tau : kRadii) {
    const double tau2 = tau * tau;
    const std::vector<double> current = theta;
    parallel_for(0, n, 256, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        const EdgeSample& p = points[t];
        Target& tg = targets[t];
        tg.inlier = false;
        double X, Y, J[4], dx, dy;
        spline_point(plane, table, p, t, current, X, Y, J);
        carry_gradient(J, p.gx, p.gy, dx, dy);
        EdgeHit hit;
        if (!channels.lookup(X, Y, query_channel(dx, dy), hit)) continue;
        const double rx = X - hit.x, ry = Y - hit.y;
        if (!(rx * rx + ry * ry < tau2)) continue;
        double hx, hy;
        plane.apply(p.x, p.y, hx, hy);
        tg.inlier = true;
        tg.nx = hit.nx;
        tg.ny = hit.ny;
        tg.tx = hit.x - hx;
        tg.ty = hit.y - hy;
      }
    });
    int64_t inliers = 0;
    for (const Target& tg : targets) inliers += tg.inlier ? 1 : 0;
    if (inliers < 3 * int64_t(k)) break;
    std::fill(partial.begin(), partial.end(), 0.0);
    for_each_block(n, kReductionBlock, [&](int64_t blk, int64_t begin, int64_t end) {
      double* xx = partial.data() + size_t(blk) * (3 * kk + 2 * k);
      double* xy = xx + kk;
      double* yy = xy + kk;
      double* rx = yy + kk;
      double* ry = rx + k;
      for (int64_t t = begin; t < end; ++t) {
        const Target& tg = targets[t];
        if (!tg.inlier) continue;
        const double w1 = tg.nx * tg.nx + kPointToPointWeight, w2 = tg.nx * tg.ny,
                     w3 = tg.ny * tg.ny + kPointToPointWeight;
        const double nt = tg.nx * tg.tx + tg.ny * tg.ty;
        const double cx = tg.nx * nt + kPointToPointWeight * tg.tx, cy = tg.ny * nt + kPointToPointWeight * tg.ty;
        const double* b = table.b.data() + t * k;
        for (int i = 0; i < k; ++i) {
          const double bi = b[i];
          const double a1 = w1 * bi, a2 = w2 * bi, a3 = w3 * bi;
          double* rxx = xx + size_t(i) * k;
          double* rxy = xy + size_t(i) * k;
          double* ryy = yy + size_t(i) * k;
          for (int j = i; j < k; ++j) {
            rxx[j] += a1 * b[j];
            rxy[j] += a2 * b[j];
            ryy[j] += a3 * b[j];
          }
          rx[i] += cx * bi;
          ry[i] += cy * bi;
        }
      }
    });
    // Combine the blocks in order and assemble the 2K x 2K system
    // [[XX + R, XY], [XY, YY + R]], R = lambda * inliers * E.
    std::vector<double> sum(3 * kk + 2 * k, 0.0);
    for (int64_t blk = 0; blk < blocks; ++blk) {
      const double* src = partial.data() + size_t(blk) * (3 * kk + 2 * k);
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += src[i];
    }
    const size_t m = 2 * size_t(k);
    std::vector<double> a(m * m, 0.0), rhs(m);
    const double reg = kDenseBending * double(inliers);
    for (int i = 0; i < k; ++i) {
      for (int j = i; j < k; ++j) {
        const double r = reg * table.bending[size_t(i) * k + j];
        a[i * m + j] = sum[size_t(i) * k + j] + r;
        a[(k + i) * m + (k + j)] = sum[2 * kk + size_t(i) * k + j] + r;
        const double c = sum[kk + size_t(i) * k + j];
        a[i * m + (k + j)] = c;
        a[j * m + (k + i)] = c;
      }
      rhs[i] = sum[3 * kk + i];
      rhs[k + i] = sum[3 * kk + k + i];
    }
    if (!cholesky_solve(a, m, rhs, 1)) break;
    for (int j = 0; j < k; ++j) {
      theta[2 * j] = rhs[j];
      theta[2 * j + 1] = rhs[k + j];
    }
  }
}

int64_t spline_verified_count(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                              const DirectionChannels& channels, const std::vector<double>& theta) {
  return count_verified(points, channels,
                        [&](const EdgeSample& p, int64_t t, double& X, double& Y, double J[4]) {
                          spline_point(plane, table, p, t, theta, X, Y, J);
                        });
}

double quality_figure(double share, int64_t test_edge_pixels, int64_t template_edge_pixels) {
  if (template_edge_pixels <= 0) return 0.0;
  const double ratio = std::min(1.0, double(test_edge_pixels) / double(template_edge_pixels));
  return ratio > 0 ? share / ratio : 0.0;
}

// ---- The whole stage ------------------------------------------------------------

void RobustMap::map(double x, double y, double& mx, double& my) const {
  plane_.apply(x, y, mx, my);
  if (!spline_) return;
  const int k = basis_.size();
  std::vector<double> b(k);
  basis_.evaluate(x, y, b.data());
  for (int j = 0; j < k; ++j) {
    mx += b[j] * theta_[2 * j];
    my += b[j] * theta_[2 * j + 1];
  }
}

RobustMap robust_map(const RobustInput& in) {
  const EdgeRasters& tr = in.template_rasters;
  const EdgeRasters& sr = in.test_rasters;
  require(in.template_points && in.partners && in.cost && in.assignment,
          "Robust mapping needs the sampled points, their partners, the cost matrix and the assignment.");
  require(tr.edges && tr.dx && tr.dy && sr.edges && sr.dx && sr.dy,
          "Robust mapping needs both edge maps and their gradients.");
  require(tr.width > 0 && tr.height > 0 && sr.width > 0 && sr.height > 0,
          "Robust mapping needs two pictures of non-zero size.");
  require(bool(in.random_int), "Robust mapping needs a random source.");
  const PointList& tp = *in.template_points;
  const PointList& partners = *in.partners;
  const int n = int(tp.size());
  require(n >= 3, "Robust mapping needs at least three sampled template points.");
  require(int(partners.size()) >= n && int(in.assignment->size()) >= n && int(in.cost->rows()) >= n &&
              int(in.cost->columns()) >= n,
          "Robust mapping: the partners, cost matrix and assignment do not match the sampled points.");
  for (int i = 0; i < n; ++i) {
    require(tp[i].x >= 0 && tp[i].y >= 0 && tp[i].x < tr.width && tp[i].y < tr.height,
            "Robust mapping: a sampled template point lies outside the template picture.");
    const int a = (*in.assignment)[i];
    require(a >= 0 && a < int(in.cost->columns()), "Robust mapping: the assignment is out of range.");
  }

  RobustMap result;
  RobustStats& stats = result.stats_;
  const DirectionChannels channels(sr.edges, sr.dx, sr.dy, sr.width, sr.height);
  require(channels.edge_pixel_count() > 0, "The test edge map has no edge pixels to align with.");
  int64_t template_edge_pixels = 0;
  for (int64_t i = 0, e = int64_t(tr.width) * tr.height; i < e; ++i)
    template_edge_pixels += tr.edges[i] ? 1 : 0;

  // Samples with their template gradients.
  std::vector<ScoredSample> samples(n);
  std::vector<EdgeSample> local_points;
  for (int i = 0; i < n; ++i) {
    ScoredSample& s = samples[i];
    s.x = tp[i].x;
    s.y = tp[i].y;
    const int64_t at = int64_t(tp[i].y) * tr.width + tp[i].x;
    s.valid = unit_gradient(tr.dx[at], tr.dy[at], s.gx, s.gy);
    if (s.valid) local_points.push_back(EdgeSample{s.x, s.y, s.gx, s.gy});
  }

  // Affine hypotheses from minimal samples of the most distinctive pairs.
  const std::vector<int> pool = hypothesis_pool(*in.cost, *in.assignment, n);
  const auto draws = draw_minimal_samples(int(pool.size()), kMinimalSamples, in.random_int);
  std::vector<PlaneMap> hypotheses;
  for (const auto& d : draws) {
    double p[3][2], q[3][2];
    for (int j = 0; j < 3; ++j) {
      const int i = pool[d[j]];
      p[j][0] = tp[i].x;
      p[j][1] = tp[i].y;
      q[j][0] = partners[i].x;
      q[j][1] = partners[i].y;
    }
    PlaneMap a;
    if (affine_from_three_pairs(p, q, a)) hypotheses.push_back(a);
  }
  stats.hypotheses = int64_t(hypotheses.size());
  require(!hypotheses.empty(), "No consistent alignment was found: the matched pairs admit no plausible map.");
  std::vector<int64_t> score(hypotheses.size());
  parallel_for(0, int64_t(hypotheses.size()), 16, [&](int64_t b, int64_t e) {
    for (int64_t h = b; h < e; ++h) score[h] = hypothesis_score(hypotheses[h], samples, channels);
  });
  std::vector<int64_t> order(hypotheses.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return score[a] > score[b]; });
  order.resize(std::min<size_t>(order.size(), kRefinedHypotheses));

  // Local refinement of the best, then re-scoring.
  std::vector<PlaneMap> refined(order.size());
  std::vector<int64_t> rescore(order.size());
  parallel_for(0, int64_t(order.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      PlaneMap a = hypotheses[order[r]];
      for (double tau : {8.0, 4.0, 2.0})
        if (!icp_pass(a, false, local_points, 1, tau, channels).updated) break;
      refined[r] = a;
      rescore[r] = hypothesis_score(a, samples, channels);
    }
  });
  std::vector<int64_t> ranked(refined.size());
  std::iota(ranked.begin(), ranked.end(), 0);
  std::stable_sort(ranked.begin(), ranked.end(), [&](int64_t a, int64_t b) { return rescore[a] > rescore[b]; });

  // Distinct starts.
  std::vector<PlaneMap> starts;
  for (int64_t r : ranked) {
    const PlaneMap& cand = refined[r];
    bool distinct = true;
    for (const PlaneMap& kept : starts) {
      bool differs = false;
      for (int i = 0; i < n && !differs; i += kStartCheckStep) {
        double x1, y1, x2, y2;
        cand.apply(tp[i].x, tp[i].y, x1, y1);
        kept.apply(tp[i].x, tp[i].y, x2, y2);
        differs = (x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2) > kStartSeparation * kStartSeparation;
      }
      if (!differs) {
        distinct = false;
        break;
      }
    }
    if (distinct) starts.push_back(cand);
    if (int(starts.size()) == kMaxStarts) break;
  }
  stats.starts = int64_t(starts.size());

  // Global edge-to-edge refinement of every start; the best verified wins.
  const std::vector<EdgeSample> points =
      icp_points(tr.edges, tr.dx, tr.dy, tr.width, tr.height);
  require(int64_t(points.size()) >= kIcpMinInliers, "The template edge map has too few edge pixels to align.");
  stats.icp_points = int64_t(points.size());
  // Starts run side by side, their passes inline; each pass's sums use the
  // same fixed blocks as a pooled pass would, so the outcome is the same
  // either way.
  std::vector<PlaneMap> finished(starts);
  std::vector<int64_t> verified(starts.size());
  parallel_for(0, int64_t(starts.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t s = b; s < e; ++s) {
      global_icp(finished[s], points, channels);
      verified[s] = verified_count(finished[s], points, channels);
    }
  });
  int64_t best_count = -1;
  PlaneMap best;
  for (size_t s = 0; s < finished.size(); ++s) {
    if (verified[s] > best_count) {
      best_count = verified[s];
      best = finished[s];
    }
  }
  stats.plane_verified = best_count;
  result.plane_ = best;
  int64_t final_count = best_count;

  // Non-rigid refinement.
  SplineBasis basis;
  bool have_basis = true;
  try {
    basis = spline_frame(points);
  } catch (const std::invalid_argument&) {
    have_basis = false;  // degenerate point layout: the homography stands
  }
  if (have_basis) {
    const int k = basis.size();
    stats.spline_size = k;
    std::vector<double> theta(size_t(k) * 2, 0.0);
    const std::vector<SplineCell> cells = consistent_cells(cell_search(best, points, basis.s0(), channels));
    fit_cells(basis, cells, theta, &stats.spline_cells);
    const BasisTable table = basis_table(basis, points);
    dense_passes(best, table, points, channels, theta);
    const int64_t c = spline_verified_count(best, table, points, channels, theta);
    stats.spline_verified = c;
    if (spline_accepted(c, best_count, int64_t(points.size()))) {
      result.spline_ = true;
      result.basis_ = std::move(basis);
      result.theta_ = std::move(theta);
      final_count = c;
    }
  }
  result.share_ = double(final_count) / double(points.size());
  result.quality_ = quality_figure(result.share_, channels.edge_pixel_count(), template_edge_pixels);
  return result;
}

// ---- Locating boxes -------------------------------------------------------------

int32_t round_to_pixel(double v) {
  const double r = std::floor(v + 0.5);
  if (!(r > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (!(r < 2147483647.0)) return std::numeric_limits<int32_t>::max();
  return int32_t(r);
}

RobustFeature locate_box(const RobustMap& map, const PointList& template_points, const SelectionBox& box,
                         bool reduce) {
  RobustFeature f;
  for (const ImagePoint& p : template_points) {
    if (!(box.left < p.x && p.x < box.right)) continue;
    if (!(int64_t(box.top) - kTitleBand < p.y && int64_t(p.y) < int64_t(box.bottom) - kTitleBand)) continue;
    double mx, my;
    map.map(p.x, p.y, mx, my);
    f.x.push_back(mx);
    f.y.push_back(my);
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
  };
  if (reduce) {
    std::vector<double> rx, ry;
    if (f.x.size() >= 2) {
      const double cx = mean(f.x), cy = mean(f.y);
      std::vector<double> d(f.x.size());
      double sum = 0;
      for (size_t i = 0; i < d.size(); ++i) {
        d[i] = std::hypot(f.x[i] - cx, f.y[i] - cy);
        sum += d[i];
      }
      const double limit = sum / double(d.size());
      for (size_t i = 0; i < d.size(); ++i) {
        if (d[i] < limit) {
          rx.push_back(f.x[i]);
          ry.push_back(f.y[i]);
        }
      }
    }
    f.x.swap(rx);
    f.y.swap(ry);
  }
  for (size_t i = 0; i < f.x.size(); ++i) f.points.push_back(ImagePoint{round_to_pixel(f.x[i]), round_to_pixel(f.y[i])});
  f.centre_x = mean(f.x);
  f.centre_y = mean(f.y);
  f.centre = ImagePoint{round_to_pixel(f.centre_x), round_to_pixel(f.centre_y)};
  return f;
}

}  // namespace korvane
