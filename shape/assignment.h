#pragma once

#include <vector>

#include "core/stage_tick.h"
#include "geometry/matrix.h"

namespace korvane {

inline constexpr int kAssignmentBig = 1000000;

// Jonker-Volgenant dense linear assignment. x: column of each row, y: row of
// each column, u, v: duals. The vectors must hold at least n elements. The
// tick, when given, sees the share of augmenting paths found (every 64 paths
// and at the end); when it throws, x, y, u and v hold no solution.
double solve_assignment(int n, const matrixT<int>& cost, std::vector<int>& x, std::vector<int>& y,
                        std::vector<int>& u, std::vector<int>& v, const StageTick& tick);
inline double solve_assignment(int n, const matrixT<int>& cost, std::vector<int>& x, std::vector<int>& y,
                               std::vector<int>& u, std::vector<int>& v) {
  return solve_assignment(n, cost, x, y, u, v, StageTick{});
}

namespace assignment_detail {
// For tests: restrict the solver to its portable scans, and to reading the
// costs at full width, so that every path can be compared.
extern bool portable_only;
extern bool full_width_only;
}  // namespace assignment_detail

}  // namespace korvane
