#include "geometry/thin_plate_spline.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"

namespace korvane {
namespace {

// Squared distance of two integer points, exact in double.
double squared_distance(int64_t dx, int64_t dy) {
  const double fx = static_cast<double>(dx);
  const double fy = static_cast<double>(dy);
  return fx * fx + fy * fy;
}

// The spline's coefficients in one array: w[2 i] and w[2 i + 1] are the x
// and y columns of row i.
struct Weights {
  std::vector<double> w;
  size_t n = 0;  // number of control points
};

// Displacement at (x, y): the affine part first, then every control point's
// kernel term in order.
void displacement_at(const Weights& weights, const PointList& control, double x, double y, double& fx,
                     double& fy) {
  const size_t n = weights.n;
  const double* w = weights.w.data();
  fx = (w[2 * (n + 2)] * y + w[2 * (n + 1)] * x) + w[2 * n];
  fy = (w[2 * (n + 2) + 1] * y + w[2 * (n + 1) + 1] * x) + w[2 * n + 1];
  for (size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(control[i].x) - x;
    const double dy = static_cast<double>(control[i].y) - y;
    const double g = tps_kernel(dx * dx + dy * dy);
    fx = fx + g * w[2 * i];
    fy = fy + g * w[2 * i + 1];
  }
}

// The displacement as displacement_at sums it (w as Weights holds them, one
// row per control point then the affine rows), and its derivative: the
// kernel term U(s) of a control point c has dU/dx = -(ln s + 1) (c.x - x),
// which goes to 0 at the control point itself.
void derivative_at(const double* w, const PointList& control, double x, double y, double& fx, double& fy,
                   double D[4]) {
  const size_t n = control.size();
  fx = (w[2 * (n + 2)] * y + w[2 * (n + 1)] * x) + w[2 * n];
  fy = (w[2 * (n + 2) + 1] * y + w[2 * (n + 1) + 1] * x) + w[2 * n + 1];
  D[0] = w[2 * (n + 1)];
  D[1] = w[2 * (n + 2)];
  D[2] = w[2 * (n + 1) + 1];
  D[3] = w[2 * (n + 2) + 1];
  for (size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(control[i].x) - x;
    const double dy = static_cast<double>(control[i].y) - y;
    const double s = dx * dx + dy * dy;
    if (s == 0) continue;  // kernel and slope are 0 there
    // tps_kernel(s), sharing its logarithm with the slope.
    const double ls = std::log(s);
    const double g = ls * s * 0.5;
    fx = fx + g * w[2 * i];
    fy = fy + g * w[2 * i + 1];
    const double slope = -(ls + 1);
    D[0] += slope * dx * w[2 * i];
    D[1] += slope * dy * w[2 * i];
    D[2] += slope * dx * w[2 * i + 1];
    D[3] += slope * dy * w[2 * i + 1];
  }
}

// c + trunc(f); a result beyond the 32-bit range saturates, an undefined
// displacement leaves the coordinate where it is.
int32_t displaced(int32_t c, double f) {
  if (std::isnan(f)) return c;
  const double moved = static_cast<double>(c) + std::trunc(f);
  if (moved <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (moved >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(moved);
}

}  // namespace

double tps_kernel(double s) {
  if (s == 0) return 0;
  return std::log(s) * s * 0.5;
}

ThinPlateSpline::ThinPlateSpline() : system_(6, 6), coefficients_(6, 6) {}

namespace {

// Gives L the size (n + 3) x (n + 3) and writes the system of the sources
// into it: the kernel block, the affine border and the zero corner.
void build_system(matrixT<double>& system, const PointList& sources) {
  const uint32_t n = static_cast<uint32_t>(sources.size());
  system.SetSize(n + 3, n + 3);
  std::vector<double*> L(n + 3);
  for (uint32_t i = 0; i < n + 3; ++i) L[i] = system.row_data(i);
  // Kernel block in square tiles of the upper triangle, each written to
  // both halves while it is in cache; the squared distance, hence the
  // kernel, is the same both ways.
  constexpr uint32_t kTile = 64;
  const int64_t tiles = (int64_t(n) + kTile - 1) / kTile;
  parallel_for(0, tiles * tiles, 1, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      const uint32_t ti = uint32_t(t / tiles), tj = uint32_t(t % tiles);
      if (tj < ti) continue;
      const uint32_t i0 = ti * kTile, i1 = std::min(n, i0 + kTile);
      const uint32_t j0 = tj * kTile, j1 = std::min(n, j0 + kTile);
      for (uint32_t i = i0; i < i1; ++i) {
        double* row = L[i];
        if (ti == tj) row[i] = 0;
        for (uint32_t j = std::max(j0, i + 1); j < j1; ++j) {
          const int64_t dx = int64_t(sources[i].x) - sources[j].x;
          const int64_t dy = int64_t(sources[i].y) - sources[j].y;
          const double k = tps_kernel(squared_distance(dx, dy));
          row[j] = k;
          L[j][i] = k;
        }
      }
    }
  });
  for (uint32_t i = 0; i < n; ++i) {
    L[i][n] = 1;
    L[i][n + 1] = sources[i].x;
    L[i][n + 2] = sources[i].y;
    L[n][i] = 1;
    L[n + 1][i] = sources[i].x;
    L[n + 2][i] = sources[i].y;
  }
  for (uint32_t i = n; i < n + 3; ++i)
    for (uint32_t j = n; j < n + 3; ++j) L[i][j] = 0;
}

// Every source needs its target, and the system's size must fit the
// matrix's 32-bit dimensions.
void check_sizes(size_t targets, size_t sources) {
  if (targets < sources || sources > std::numeric_limits<uint32_t>::max() - 3) throw kMatrixRangeError;
}

// The right-hand sides: each source's displacement onto its target, then
// three zero rows.
matrixT<double> displacements(const PointList& targets, const PointList& sources) {
  const uint32_t n = static_cast<uint32_t>(sources.size());
  matrixT<double> Y(n + 3, 2);
  for (uint32_t j = 0; j < n; ++j) {
    Y(j, 0) = static_cast<double>(int64_t(targets[j].x) - sources[j].x);
    Y(j, 1) = static_cast<double>(int64_t(targets[j].y) - sources[j].y);
  }
  for (uint32_t j = n; j < n + 3; ++j) {
    Y(j, 0) = 0;
    Y(j, 1) = 0;
  }
  return Y;
}

}  // namespace

void ThinPlateSpline::Fit(const PointList& targets, const PointList& sources, const StageTick& tick) {
  check_sizes(targets.size(), sources.size());
  build_system(system_, sources);
  const matrixT<double> Y = displacements(targets, sources);
  matrixT<double> W = system_.Solve(Y, tick);
  coefficients_ = W;
  control_points_ = sources;
}

SplineSystem::SplineSystem(const PointList& sources) : sources_(sources) {
  check_sizes(sources.size(), sources.size());
  build_system(system_, sources_);
}

void SplineSystem::factor(const StageTick& tick) {
  try {
    factors_.emplace(system_, tick);
  } catch (const char* error) {
    error_ = error;
  }
}

void ThinPlateSpline::Fit(const PointList& targets, const SplineSystem& system, const StageTick& tick) {
  const PointList& sources = system.sources_;
  check_sizes(targets.size(), sources.size());
  system_ = system.system_;
  if (system.error_) throw system.error_;
  if (!system.factors_) throw std::logic_error("SplineSystem::factor() has not run");
  const matrixT<double> Y = displacements(targets, sources);
  matrixT<double> W = system.factors_->Solve(Y);
  if (tick) tick(1);
  coefficients_ = W;
  control_points_ = sources;
}

namespace {

Weights gather_weights(matrixT<double>& coefficients, size_t n) {
  Weights weights;
  weights.n = n;
  weights.w.resize(2 * (n + 3));
  // Read through the writable access, which also checks the size once.
  coefficients(static_cast<uint32_t>(n + 2), 1);
  for (size_t i = 0; i < n + 3; ++i) {
    const double* row = coefficients.row_data(static_cast<uint32_t>(i));
    weights.w[2 * i] = row[0];
    weights.w[2 * i + 1] = row[1];
  }
  return weights;
}

}  // namespace

void ThinPlateSpline::Displacement(double x, double y, double& fx, double& fy) {
  const Weights weights = gather_weights(coefficients_, control_points_.size());
  displacement_at(weights, control_points_, x, y, fx, fy);
}

void ThinPlateSpline::Derivative(double x, double y, double& fx, double& fy, double D[4]) {
  Derivatives(*this)(x, y, fx, fy, D);
}

ThinPlateSpline::Derivatives::Derivatives(ThinPlateSpline& spline)
    : weights_(gather_weights(spline.coefficients_, spline.control_points_.size()).w),
      control_points_(spline.control_points_) {}

void ThinPlateSpline::Derivatives::operator()(double x, double y, double& fx, double& fy, double D[4]) const {
  derivative_at(weights_.data(), control_points_, x, y, fx, fy, D);
}

void ThinPlateSpline::Apply(PointList& points) {
  if (points.empty()) return;
  const Weights weights = gather_weights(coefficients_, control_points_.size());
  const int64_t min_points = std::max<int64_t>(1, 16384 / int64_t(control_points_.size() + 1));
  parallel_for(0, static_cast<int64_t>(points.size()), min_points, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      ImagePoint& p = points[k];
      double fx = 0, fy = 0;
      displacement_at(weights, control_points_, p.x, p.y, fx, fy);
      p.x = displaced(p.x, fx);
      p.y = displaced(p.y, fy);
    }
  });
}

}  // namespace korvane
