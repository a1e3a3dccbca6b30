// For tests: whether two matrices (anything with rows(), columns() and
// (i, j)) have the same shape and every element the same bit pattern, so
// that a one-ulp difference, or 0.0 against -0.0, counts.
#pragma once

#include <cstring>

namespace korvane {

template <class Matrix>
bool same_bits(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.columns() != b.columns()) return false;
  for (decltype(a.rows()) i = 0; i < a.rows(); ++i)
    for (decltype(a.columns()) j = 0; j < a.columns(); ++j) {
      const auto x = a(i, j), y = b(i, j);
      if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    }
  return true;
}

}  // namespace korvane
