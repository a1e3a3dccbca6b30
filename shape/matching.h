#pragma once

#include "core/types.h"
#include "geometry/matrix.h"
#include "shape/shape_context.h"

namespace korvane {

double matching_cost(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                     const ImagePoint& templ_point, const ImagePoint& test_point);

// The n x n truncated chi-square cost matrix, n = template points.
matrixT<int> cost_matrix(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                         const PointList& templ, const PointList& test);

// Reorders test so that test[i] is the partner of templ[i] (test is cut to
// the template's length). When cost_out is given it receives the cost matrix
// and row_solution_out the assignment.
void match_points(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                  const PointList& templ, PointList& test, matrixT<int>* cost_out = nullptr,
                  std::vector<int>* row_solution_out = nullptr);

namespace matching_detail {
// For tests: keep the cost matrix to the portable loops.
extern bool portable_only;
}  // namespace matching_detail

}  // namespace korvane
