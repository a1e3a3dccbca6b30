#pragma once

#include <vector>

#include "geometry/matrix.h"

namespace korvane {

inline constexpr int kAssignmentBig = 1000000;

// Jonker-Volgenant dense linear assignment. x: column of each row, y: row of
// each column, u, v: duals. The vectors must hold at least n elements.
double solve_assignment(int n, const matrixT<int>& cost, std::vector<int>& x, std::vector<int>& y,
                        std::vector<int>& u, std::vector<int>& v);

namespace assignment_detail {
// For tests: restrict the solver to its portable scans, and to reading the
// costs at full width, so that every path can be compared.
extern bool portable_only;
extern bool full_width_only;
}  // namespace assignment_detail

}  // namespace korvane
