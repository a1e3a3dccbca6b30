#include "refine/spline_basis.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvane {

SplineBasis::SplineBasis(double c0x, double c0y, double s0, double min_x, double min_y, double max_x,
                         double max_y, int max_centres)
    : c0x_(c0x), c0y_(c0y), s0_(s0) {
  // A box wider than 1e12 (NaN and infinity included) is no layout of points.
  const double wx = max_x - min_x, wy = max_y - min_y;
  if (!(s0 > 0) || !(wx >= 0 && wx < 1e12) || !(wy >= 0 && wy < 1e12) || max_centres < 4)
    throw std::invalid_argument("spline basis: bad frame");
  // Centres per side at spacing h, counted as doubles so that a wide box
  // cannot overflow; the grid shrinks as h grows, so the smallest whole f
  // with a grid that fits at h = 0.5 f is found by doubling, then halving
  // the interval. At h = 0.5 f >= the box's larger side the grid is 2 x 2.
  auto count = [](double w, double h) { return std::ceil(w / h) + 1; };
  auto fits = [&](double f) { return count(wx, 0.5 * f) * count(wy, 0.5 * f) <= max_centres; };
  double factor = 1;
  if (!fits(factor)) {
    double lo = 1, hi = 2;  // fits(hi) once known; never fits(lo)
    while (!fits(hi)) {
      lo = hi;
      hi *= 2;
    }
    while (hi - lo > 1) {
      const double mid = std::floor(0.5 * (lo + hi));
      (fits(mid) ? hi : lo) = mid;
    }
    factor = hi;
  }
  const double h = 0.5 * factor;
  const int nx = int(count(wx, h));
  const int ny = int(count(wy, h));
  k_ = nx * ny;
  if (k_ < 4) throw std::invalid_argument("spline basis: fewer than four centres");
  const int k = k_;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      cx_.push_back(min_x + h * i);
      cy_.push_back(min_y + h * j);
    }
  }
  // Householder QR of A = [1 cx cy] (K x 3). The last K - 3 columns of
  // Q = H1 H2 H3 span the orthogonal complement of A's columns.
  std::vector<double> a(size_t(k) * 3);
  for (int i = 0; i < k; ++i) {
    a[i * 3 + 0] = 1.0;
    a[i * 3 + 1] = cx_[i];
    a[i * 3 + 2] = cy_[i];
  }
  std::vector<std::vector<double>> reflectors;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> v(k, 0.0);
    double norm2 = 0;
    for (int i = c; i < k; ++i) norm2 += a[i * 3 + c] * a[i * 3 + c];
    const double norm = std::sqrt(norm2);
    const double alpha = a[c * 3 + c] > 0 ? -norm : norm;
    for (int i = c; i < k; ++i) v[i] = a[i * 3 + c];
    v[c] -= alpha;
    double vv = 0;
    for (int i = c; i < k; ++i) vv += v[i] * v[i];
    if (vv > 0) {
      for (int cc = c; cc < 3; ++cc) {
        double dot = 0;
        for (int i = c; i < k; ++i) dot += v[i] * a[i * 3 + cc];
        const double f = 2.0 * dot / vv;
        for (int i = c; i < k; ++i) a[i * 3 + cc] -= f * v[i];
      }
    }
    reflectors.push_back(std::move(v));
  }
  const int m = k - 3;
  null_.assign(size_t(k) * m, 0.0);
  std::vector<double> col(k);
  for (int j = 0; j < m; ++j) {
    std::fill(col.begin(), col.end(), 0.0);
    col[3 + j] = 1.0;
    for (int c = 2; c >= 0; --c) {
      const std::vector<double>& v = reflectors[c];
      double vv = 0, dot = 0;
      for (int i = c; i < k; ++i) {
        vv += v[i] * v[i];
        dot += v[i] * col[i];
      }
      if (vv > 0) {
        const double f = 2.0 * dot / vv;
        for (int i = c; i < k; ++i) col[i] -= f * v[i];
      }
    }
    for (int i = 0; i < k; ++i) null_[size_t(i) * m + j] = col[i];
  }
  // E = N^T U N, padded to K x K.
  std::vector<double> u(size_t(k) * k), un(size_t(k) * m, 0.0);
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      const double dx = cx_[i] - cx_[j], dy = cy_[i] - cy_[j];
      u[size_t(i) * k + j] = spline_kernel(dx * dx + dy * dy);
    }
  }
  for (int i = 0; i < k; ++i) {
    for (int l = 0; l < k; ++l) {
      const double uil = u[size_t(i) * k + l];
      if (uil == 0) continue;
      for (int j = 0; j < m; ++j) un[size_t(i) * m + j] += uil * null_[size_t(l) * m + j];
    }
  }
  bending_.assign(size_t(k) * k, 0.0);
  for (int r = 0; r < m; ++r) {
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int i = 0; i < k; ++i) s += null_[size_t(i) * m + r] * un[size_t(i) * m + j];
      bending_[size_t(r) * k + j] = s;
    }
  }
  // Exact symmetry for the solvers.
  for (int r = 0; r < m; ++r) {
    for (int j = r + 1; j < m; ++j) {
      const double s = 0.5 * (bending_[size_t(r) * k + j] + bending_[size_t(j) * k + r]);
      bending_[size_t(r) * k + j] = bending_[size_t(j) * k + r] = s;
    }
  }
}

void SplineBasis::evaluate(double x, double y, double* b) const {
  const int k = k_, m = k_ - 3;
  const double xn = (x - c0x_) / s0_, yn = (y - c0y_) / s0_;
  for (int j = 0; j < m; ++j) b[j] = 0.0;
  for (int i = 0; i < k; ++i) {
    const double dx = xn - cx_[i], dy = yn - cy_[i];
    const double ui = spline_kernel(dx * dx + dy * dy);
    if (ui == 0) continue;
    const double* row = null_.data() + size_t(i) * m;
    for (int j = 0; j < m; ++j) b[j] += ui * row[j];
  }
  b[m] = 1.0;
  b[m + 1] = xn;
  b[m + 2] = yn;
}

void SplineBasis::evaluate(double x, double y, double* b, double* bx, double* by) const {
  const int k = k_, m = k_ - 3;
  const double xn = (x - c0x_) / s0_, yn = (y - c0y_) / s0_;
  for (int j = 0; j < m; ++j) b[j] = bx[j] = by[j] = 0.0;
  for (int i = 0; i < k; ++i) {
    const double dx = xn - cx_[i], dy = yn - cy_[i];
    const double s = dx * dx + dy * dy;
    if (!(s > 0)) continue;
    const double ls = std::log(s);
    const double ui = 0.5 * s * ls;
    // dU/dx = U'(s) ds/dx = 0.5 (ln s + 1) * 2 (x^ - cx) / s0.
    const double di = (ls + 1.0) / s0_;
    const double uxi = di * dx, uyi = di * dy;
    const double* row = null_.data() + size_t(i) * m;
    for (int j = 0; j < m; ++j) {
      b[j] += ui * row[j];
      bx[j] += uxi * row[j];
      by[j] += uyi * row[j];
    }
  }
  b[m] = 1.0;
  b[m + 1] = xn;
  b[m + 2] = yn;
  bx[m] = 0.0;
  bx[m + 1] = 1.0 / s0_;
  bx[m + 2] = 0.0;
  by[m] = 0.0;
  by[m + 1] = 0.0;
  by[m + 2] = 1.0 / s0_;
}

}  // namespace korvane
