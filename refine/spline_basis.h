// The regularised spline basis of the non-rigid stage: thin-plate kernels
// on a grid of centres, restricted to the space orthogonal to the affine
// maps, followed by the three affine terms.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvane {

// U(s) = 0.5 s ln s for a squared distance s, 0 at 0.
inline double spline_kernel(double s) { return s > 0 ? 0.5 * s * std::log(s) : 0.0; }

class SplineBasis {
 public:
  SplineBasis() = default;
  // Normalisation p^ = (p - c0) / s0; centres on a grid of spacing h over
  // the box [min_x, max_x] x [min_y, max_y] of normalised coordinates, with
  // ceil(width / h) + 1 columns and likewise rows. h is 0.5, or the smallest
  // multiple of 0.5 that keeps the grid within max_centres centres (at least
  // four).
  SplineBasis(double c0x, double c0y, double s0, double min_x, double min_y, double max_x, double max_y,
              int max_centres = std::numeric_limits<int>::max());

  // K, the number of centres and of basis values.
  int size() const { return k_; }
  double c0x() const { return c0x_; }
  double c0y() const { return c0y_; }
  double s0() const { return s0_; }
  // Centres in normalised coordinates, K of each.
  const std::vector<double>& centre_x() const { return cx_; }
  const std::vector<double>& centre_y() const { return cy_; }
  // Orthonormal null space of [1 cx cy], K x (K - 3), row-major.
  const std::vector<double>& null_space() const { return null_; }
  // Bending matrix padded with zeros for the affine terms, K x K row-major.
  const std::vector<double>& bending() const { return bending_; }

  // b(p): K values, the K - 3 kernel terms [U(|p^ - c_j|^2)]_j N followed by
  // 1, x^, y^, at a template point p in pixels.
  void evaluate(double x, double y, double* b) const;
  // b(p) and its derivatives with respect to the pixel coordinates x and y.
  void evaluate(double x, double y, double* b, double* bx, double* by) const;

 private:
  int k_ = 0;
  double c0x_ = 0, c0y_ = 0, s0_ = 1;
  std::vector<double> cx_, cy_;
  std::vector<double> null_;
  std::vector<double> bending_;
};

}  // namespace korvane
