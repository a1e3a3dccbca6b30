// Matching cost and assignment: every template-test pair priced by the
// chi-square distance of their shape contexts, the least-cost one-to-one
// assignment, and the test list reordered into template order.
#pragma once

#include "core/types.h"
#include "geometry/matrix.h"
#include "shape/shape_context.h"

namespace korvane {

// 0.5 x the sum over bins with a + b > 0 of ((a - b) / (a + b)) x (a - b),
// in double, row-major over the template histogram a and the test
// histogram b of the two points (looked up by their coordinates). Raw
// counts, never normalised; the result lies in [0, n - 1].
double matching_cost(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                     const ImagePoint& templ_point, const ImagePoint& test_point);

// The n x n cost matrix, n = template points: element (i, j) is the cost of
// template point i and test point j truncated toward zero (a cost below the
// int range saturates). Throws "matrixT::operator(): Index out of range!"
// when the test list is shorter than the template list, or when a point has
// no histogram in its table.
// The tick, when given, sees the share of rows done after each slice of rows.
matrixT<int> cost_matrix(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                         const PointList& templ, const PointList& test, const StageTick& tick = {});

// The cost matrix, the Jonker-Volgenant assignment over it, then test
// reordered so that test[i] is the partner of templ[i] (only the first n
// test points take part; the rest are left out). When cost_out is given it
// receives the cost matrix and row_solution_out the assignment's row
// solution. On any error test is left as it was. The tick, when given, sees
// the share done: the cost matrix the first fifth, the assignment the rest;
// what it throws is such an error.
void match_points(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                  const PointList& templ, PointList& test, matrixT<int>* cost_out = nullptr,
                  std::vector<int>* row_solution_out = nullptr, const StageTick& tick = {});

namespace matching_detail {
// For tests: keep the cost matrix to the portable loops.
extern bool portable_only;
}  // namespace matching_detail

}  // namespace korvane
