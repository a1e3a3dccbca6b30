// Small dense symmetric solvers for the normal equations of the refinement.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace korvane {

// Solves A x = b for a symmetric positive definite n x n matrix A (row-major,
// only the upper triangle is read) by Cholesky factorisation; a is
// overwritten. Returns false when a pivot is not positive (relative to the
// largest diagonal element), leaving x unspecified. b may have several
// right-hand sides: b is n x m row-major and is replaced by the solution.
inline bool cholesky_solve(std::vector<double>& a, size_t n, std::vector<double>& b, size_t m) {
  double largest = 0;
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(a[i * n + i]));
  if (!(largest > 0) || !std::isfinite(largest)) return false;
  const double floor_value = largest * 1e-13;
  // Upper-triangular R with A = R^T R, stored in the upper triangle.
  for (size_t i = 0; i < n; ++i) {
    double d = a[i * n + i];
    for (size_t k = 0; k < i; ++k) d -= a[k * n + i] * a[k * n + i];
    if (!(d > floor_value)) return false;
    const double r = std::sqrt(d);
    a[i * n + i] = r;
    for (size_t j = i + 1; j < n; ++j) {
      double s = a[i * n + j];
      for (size_t k = 0; k < i; ++k) s -= a[k * n + i] * a[k * n + j];
      a[i * n + j] = s / r;
    }
  }
  for (size_t c = 0; c < m; ++c) {
    for (size_t i = 0; i < n; ++i) {  // R^T y = b
      double s = b[i * m + c];
      for (size_t k = 0; k < i; ++k) s -= a[k * n + i] * b[k * m + c];
      b[i * m + c] = s / a[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {  // R x = y
      double s = b[i * m + c];
      for (size_t k = i + 1; k < n; ++k) s -= a[i * n + k] * b[k * m + c];
      b[i * m + c] = s / a[i * n + i];
    }
  }
  return true;
}

}  // namespace korvane
