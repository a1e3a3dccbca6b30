#pragma once

#include <cstdint>

#include "core/types.h"

namespace korvane {

// Appends n edge pixels drawn at random without replacement (x = column,
// y = row) and returns true, or returns false without drawing when the map
// has fewer than n edge pixels. A draw equal to the candidate count selects
// the last candidate.
bool sample_edge_points(PointList& out, const uint8_t* edge_map, int32_t width, int32_t height, int32_t n);

}  // namespace korvane
