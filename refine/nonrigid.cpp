// The non-rigid stage of the robust mapping: a regularised spline on top of
// the homography, first fitted to the offsets that cells of P find against
// the test edges, then refined edge to edge over every point of P.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "refine/dense_solve.h"
#include "refine/refine_internal.h"

namespace korvane::refine_internal {
namespace {

// f(p) = H(p) + b(p) theta with its Jacobian, from point t of the table.
void spline_point(const PlaneMap& plane, const BasisTable& table, const EdgeSample& p, int64_t t,
                  const std::vector<double>& theta, double& X, double& Y, double J[4]) {
  // The homography comes first because the spline part below is added on top of X, Y and J. Row t
  // of the table must belong to p, so t has to index the same point list the table was built from.
  plane.apply(p.x, p.y, X, Y);
  plane.jacobian(p.x, p.y, J);
  const int k = table.k;
  const double* b = table.b.data() + t * k;
  const double* bx = table.bx.data() + t * k;
  const double* by = table.by.data() + t * k;
  double u = 0, v = 0, ux = 0, uy = 0, vx = 0, vy = 0;
  for (int j = 0; j < k; ++j) {
    // theta interleaves the two outputs: entry 2j moves X and entry 2j + 1 moves Y for basis
    // function j.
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
  // The spline's slopes must go into J as well, because callers turn the template gradient through
  // J to choose which direction of test edge to look for.
  J[0] += ux;
  J[1] += uy;
  J[2] += vx;
  J[3] += vy;
}

// One inlier's terms of the dense pass's normal equations: the upper
// triangles of w1 b b^T, w2 b b^T and w3 b b^T and the right-hand sides
// (cx b, cy b). Every element gets the same operations in the same order
// on either path; the wider one only does more elements at a time.
__attribute__((target_clones("avx2", "default"))) void add_point_terms(const double* __restrict b, int k, double w1,
                                                                       double w2, double w3, double cx, double cy,
                                                                       double* __restrict xx, double* __restrict xy,
                                                                       double* __restrict yy, double* __restrict rx,
                                                                       double* __restrict ry) {
  for (int i = 0; i < k; ++i) {
    const double bi = b[i];
    const double a1 = w1 * bi, a2 = w2 * bi, a3 = w3 * bi;
    double* __restrict rxx = xx + size_t(i) * k;
    double* __restrict rxy = xy + size_t(i) * k;
    double* __restrict ryy = yy + size_t(i) * k;
    // Starting at j = i fills the upper triangles only. That is enough even for XY, since a scalar
    // times b b^T is symmetric; dense_passes mirrors it when it assembles the system.
    for (int j = i; j < k; ++j) {
      rxx[j] += a1 * b[j];
      rxy[j] += a2 * b[j];
      ryy[j] += a3 * b[j];
    }
    rx[i] += cx * bi;
    ry[i] += cy * bi;
  }
}

}  // namespace

// Measures the points' centroid, their root mean square distance s0 from it and their bounding box
// in units of s0, which together fix the spline's frame. For the corners of a 2 by 2 square, s0 is
// 1.414 and the box runs from -0.707 to 0.707 on both axes. The division by n needs a non-empty
// list.
SplineBasis spline_frame(const std::vector<EdgeSample>& points, int max_centres) {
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
  return SplineBasis(cx, cy, s0, x0, y0, x1, y1, max_centres);
}

// Buckets the points into square cells with a counting sort. The points of cell c are
// members[start[c]] up to, but not including, members[start[c + 1]], as indices into points, while
// cells lists just the cells worth searching. For no points start stays empty, so it must not be
// indexed then.
CellGroups cell_groups(const std::vector<EdgeSample>& points, double s0, const RobustMapOptions& options) {
  CellGroups g;
  if (points.empty()) return g;
  double min_x = points[0].x, min_y = points[0].y, max_x = min_x, max_y = min_y;
  for (const EdgeSample& p : points) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  const double side = options.cell_side * s0;
  // The added 1 gives the point at the far edge a cell: an extent of 100 with side 30 makes
  // int(3.33) + 1 = 4 columns.
  const int64_t ncx = int64_t((max_x - min_x) / side) + 1, ncy = int64_t((max_y - min_y) / side) + 1;
  // Group the points by cell (raster order of cells, point order within).
  std::vector<int64_t> cell_of(points.size());
  g.start.assign(ncx * ncy + 1, 0);
  for (size_t t = 0; t < points.size(); ++t) {
    const int64_t ix = std::min(ncx - 1, int64_t((points[t].x - min_x) / side));
    const int64_t iy = std::min(ncy - 1, int64_t((points[t].y - min_y) / side));
    cell_of[t] = iy * ncx + ix;
    // Counting one slot ahead lets the running sum below turn counts into first positions: counts
    // 2, 0, 3 become start = 0, 2, 2, 5.
    ++g.start[cell_of[t] + 1];
  }
  for (int64_t c = 0; c < ncx * ncy; ++c) g.start[c + 1] += g.start[c];
  g.members.resize(points.size());
  // A separate copy of the write positions advances while members is filled, so start still marks
  // where each cell begins.
  std::vector<int64_t> fill(g.start.begin(), g.start.end() - 1);
  for (size_t t = 0; t < points.size(); ++t) g.members[fill[cell_of[t]]++] = int64_t(t);
  for (int64_t c = 0; c < ncx * ncy; ++c)
    if (g.start[c + 1] - g.start[c] >= options.cell_min_points) g.cells.push_back(c);
  // Too many cells are thinned evenly across the raster order, not cut off at the end, which would
  // leave the lower rows without cells. start and members still cover the whole grid.
  if (int64_t(g.cells.size()) > options.max_cells) {
    std::vector<int64_t> picked;
    for (int64_t i : evenly_spaced(int64_t(g.cells.size()), options.max_cells)) picked.push_back(g.cells[i]);
    g.cells.swap(picked);
  }
  return g;
}

// Finds, for each listed cell, the whole-pixel shift that best lays its points, already carried by
// the homography, onto the test edges. A coarse grid of shifts picks a winner, its lead over
// distant rivals becomes the cell's weight, and a small search around it refines the shift. Cells
// without a clear winner are dropped.
std::vector<SplineCell> cell_search(const PlaneMap& plane, const std::vector<EdgeSample>& points, double s0,
                                    const DirectionChannels& channels, const RobustMapOptions& options) {
  if (points.empty()) return {};
  const CellGroups groups = cell_groups(points, s0, options);
  const std::vector<int64_t>& full = groups.cells;
  const std::vector<int64_t>& start = groups.start;
  const std::vector<int64_t>& members = groups.members;
  const int step = options.cell_step;
  // The reach scales with the template's size, is rounded to a pixel and then capped. With a reach
  // of 38 and a step of 4, steps is 9 and span 19, so shifts run from -36 to 36. A reach below one
  // step leaves the zero shift alone, with no rival, and no cell survives.
  const int reach = int(std::min(std::floor(options.cell_reach * s0 + 0.5), double(options.cell_max_reach)));
  const int steps = reach / step;
  const double gap2 = options.cell_contrast_gap * options.cell_contrast_gap;
  const int span = 2 * steps + 1;

  std::vector<SplineCell> found(full.size());
  // One byte per cell lets threads set neighbouring flags independently, which the packed bits of
  // a std::vector<bool> would not allow.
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
        // A shift does not turn an edge, so the channel found here holds for every offset tried on
        // this cell.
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
          // The sum is formed in 64 bits and narrowed only after the bounds test. A point pushed
          // off the picture costs 9 rather than nothing, so leaving the picture is not free.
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
          sums[j * span + i] = score((i - steps) * step, (j - steps) * step);
          // The strict test lets the first offset in raster order win a tie.
          if (sums[j * span + i] < sums[best]) best = j * span + i;
        }
      }
      // Turns the flat index back into a shift: with span 19, steps 9 and step 4, index 200 is
      // column 10, row 10, hence the shift (4, 4).
      const int bx = (best % span - steps) * step, by = (best / span - steps) * step;
      // The rival is the lowest sum farther than the contrast gap from the winner. Nearer shifts
      // are left out because they score well merely by overlapping the same match. -1 means no
      // rival has been seen.
      int64_t other = -1;
      for (int j = 0; j < span; ++j) {
        for (int i = 0; i < span; ++i) {
          const double dx = (i - steps) * step - bx, dy = (j - steps) * step - by;
          if (dx * dx + dy * dy <= gap2) continue;
          if (other < 0 || sums[j * span + i] < other) other = sums[j * span + i];
        }
      }
      if (other <= 0) continue;  // no competitor, or a competitor as good as perfect
      // A best sum of 120 against a rival of 300 gives 0.6. The winner is the grid's minimum, so
      // this never drops below 0, and a tie gives exactly 0, which is rejected as ambiguous, for
      // example along a straight edge.
      const double contrast = 1.0 - double(sums[best]) / double(other);
      if (!(contrast > 0)) continue;
      // Trying 2 pixels either way closes the gaps between coarse shifts for steps up to 5. The
      // contrast stays that of the coarse grid, and the final shift may pass the reach by 2
      // pixels.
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
      // The cell is placed at the mean of its template points, while its offset is in test pixels.
      // The contrast serves as its weight in fit_cells.
      found[c] = SplineCell{mx / n, my / n, double(rx), double(ry), contrast};
      keep[c] = 1;
    }
  });
  // Each thread wrote to its cell's own slot, so collecting them here keeps cell order whatever
  // the scheduling.
  std::vector<SplineCell> out;
  for (size_t c = 0; c < found.size(); ++c)
    if (keep[c]) out.push_back(found[c]);
  return out;
}

// Drops cells whose offset is far longer than is typical, before they can bend the first fit.
// Lengths 2, 3, 4 and 30 have the upper median 4; with a spread of 3 the limit is 12 and the last
// cell goes. The floor stops a median near zero from rejecting small, ordinary offsets.
std::vector<SplineCell> consistent_cells(const std::vector<SplineCell>& cells, const RobustMapOptions& options) {
  std::vector<double> length(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) length[i] = std::hypot(cells[i].ox, cells[i].oy);
  std::vector<double> sorted = length;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
  const double limit = std::max(options.cell_offset_floor, options.cell_offset_spread * median);
  std::vector<SplineCell> kept;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (length[i] <= limit) kept.push_back(cells[i]);
  }
  return kept;
}

// Fits theta to the cell offsets by weighted least squares with a bending penalty, then drops
// cells that disagree and fits again. A dropped cell never returns. If a later solve fails, theta
// and cells_used keep the last successful pass; if the first fails, both are untouched and the
// result is false.
bool fit_cells(const SplineBasis& basis, const std::vector<SplineCell>& cells, const RobustMapOptions& options,
               std::vector<double>& theta, int64_t* cells_used) {
  const int k = basis.size();
  std::vector<std::vector<double>> b(cells.size(), std::vector<double>(k));
  for (size_t c = 0; c < cells.size(); ++c) basis.evaluate(cells[c].x, cells[c].y, b[c].data());
  std::vector<uint8_t> active(cells.size(), 1);
  bool solved = false;
  for (int pass = 0; pass < options.cell_fit_passes; ++pass) {
    std::vector<double> a(size_t(k) * k), rhs(size_t(k) * 2, 0.0);
    const std::vector<double>& e = basis.bending();
    // The penalty here has a fixed strength, so more or heavier cells outweigh it, unlike in
    // dense_passes, where it grows with the inliers.
    for (size_t i = 0; i < a.size(); ++i) a[i] = options.cell_bending * e[i];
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
    // The solution replaces rhs, whose two columns are interleaved just like theta, so it can be
    // copied over as it is.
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
    // Residuals 1, 2, 4 and 9 have the median 3; with a spread of 3 and a lower floor the limit is
    // 9, and the strict test below drops the last cell. The floor keeps a very close fit from
    // shedding good cells.
    const double limit = std::max(options.cell_residual_floor, options.cell_residual_spread * median);
    for (size_t c = 0; c < cells.size(); ++c)
      if (active[c] && !(residual[c] < limit)) active[c] = 0;
  }
  return solved;
}

// Evaluates the basis once per template point, one row of k values each, in the order of points.
// Template points never move, so each dense pass and the verification can reread these rows.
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

// Refines theta by matching each point to a nearby test edge and solving for the spline again,
// once per radius in dense_radii. Each solve yields the whole theta, not a correction to it. Too
// few inliers or a failed solve ends the loop with the theta of the pass before.
void dense_passes(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                  const DirectionChannels& channels, const RobustMapOptions& options, std::vector<double>& theta) {
  const double weight = options.point_to_point_weight;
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
  for (double tau : options.dense_radii) {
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
        if (!channels.lookup(X, Y, query_channel(dx, dy), hit, tau)) continue;
        const double rx = X - hit.x, ry = Y - hit.y;
        // The hit is checked again against the exact position, and written this way the test also
        // turns away a NaN distance.
        if (!(rx * rx + ry * ry < tau2)) continue;
        double hx, hy;
        plane.apply(p.x, p.y, hx, hy);
        tg.inlier = true;
        tg.nx = hit.nx;
        tg.ny = hit.ny;
        // The target is measured from the homography's position, not from the current spline's,
        // because the solve finds the full offset b theta.
        tg.tx = hit.x - hx;
        tg.ty = hit.y - hy;
      }
    });
    int64_t inliers = 0;
    for (const Target& tg : targets) inliers += tg.inlier ? 1 : 0;
    // With 60 basis functions and 3 inliers per term, for example, fewer than 180 matches end the
    // refinement.
    if (inliers < options.dense_inliers_per_term * int64_t(k)) break;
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
        // These are the entries of n n^T + weight I: the error along the edge normal counts in
        // full, the error in any direction by weight. For n = (1, 0) and weight 0.1, w1 is 1.1 and
        // w3 is 0.1, so sliding along the edge is cheap but not free.
        const double w1 = tg.nx * tg.nx + weight, w2 = tg.nx * tg.ny, w3 = tg.ny * tg.ny + weight;
        const double nt = tg.nx * tg.tx + tg.ny * tg.ty;
        const double cx = tg.nx * nt + weight * tg.tx, cy = tg.ny * nt + weight * tg.ty;
        add_point_terms(table.b.data() + t * k, k, w1, w2, w3, cx, cy, xx, xy, yy, rx, ry);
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
    // Scaling by the inlier count keeps the balance between smoothness and data the same however
    // many points matched.
    const double reg = options.dense_bending * double(inliers);
    for (int i = 0; i < k; ++i) {
      for (int j = i; j < k; ++j) {
        const double r = reg * table.bending[size_t(i) * k + j];
        a[i * m + j] = sum[size_t(i) * k + j] + r;
        a[(k + i) * m + (k + j)] = sum[2 * kk + size_t(i) * k + j] + r;
        // The whole XY block lies above the diagonal of the large system, so both of its halves
        // must be filled from the one stored triangle.
        const double c = sum[kk + size_t(i) * k + j];
        a[i * m + (k + j)] = c;
        a[j * m + (k + i)] = c;
      }
      rhs[i] = sum[3 * kk + i];
      rhs[k + i] = sum[3 * kk + k + i];
    }
    if (!cholesky_solve(a, m, rhs, 1)) break;
    // The system lists all X coefficients before all Y ones, so they are interleaved again here
    // for theta.
    for (int j = 0; j < k; ++j) {
      theta[2 * j] = rhs[j];
      theta[2 * j + 1] = rhs[k + j];
    }
  }
}

int64_t spline_verified_count(const PlaneMap& plane, const BasisTable& table, const std::vector<EdgeSample>& points,
                              const DirectionChannels& channels, const RobustMapOptions& options,
                              const std::vector<double>& theta) {
  // This is the test and radius that map_quality applies to any map, so the counts can be compared
  // over the same points.
  return count_verified(points, channels, options.verify_radius,
                        [&](const EdgeSample& p, int64_t t, double& X, double& Y, double J[4]) {
                          spline_point(plane, table, p, t, theta, X, Y, J);
                        });
}

SplineFit spline_from_cells(const PlaneMap& plane, const std::vector<EdgeSample>& points,
                            const DirectionChannels& channels, const RobustMapOptions& options,
                            const SplineBasis& basis, const std::vector<SplineCell>& cells) {
  SplineFit fit;
  fit.fitted = true;
  fit.basis = basis;
  // A zero theta is the plain homography, so the dense passes still have a valid start when
  // fit_cells solves nothing.
  fit.theta.assign(size_t(fit.basis.size()) * 2, 0.0);
  fit_cells(fit.basis, consistent_cells(cells, options), options, fit.theta, &fit.cells);
  const BasisTable table = basis_table(fit.basis, points);
  dense_passes(plane, table, points, channels, options, fit.theta);
  fit.verified = spline_verified_count(plane, table, points, channels, options, fit.theta);
  return fit;
}

SplineFit fit_spline(const PlaneMap& plane, const std::vector<EdgeSample>& points, const DirectionChannels& channels,
                     const RobustMapOptions& options) {
  SplineBasis basis;
  // Only building the frame is guarded; an exception from the later steps passes on to the caller.
  // The frame must come first because cell_search measures its cells and reach in units of s0.
  try {
    basis = spline_frame(points, options.max_spline_centres);
  } catch (const std::invalid_argument&) {
    return SplineFit{};  // degenerate point layout: the homography stands
  }
  return spline_from_cells(plane, points, channels, options, basis,
                           cell_search(plane, points, basis.s0(), channels, options));
}

}  // namespace korvane::refine_internal
