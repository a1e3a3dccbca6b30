#pragma once

#include <cstdint>

#include "core/types.h"

namespace korvane {

// Turn value (b - a) x (c - a), in 64 bits.
int64_t orientation(const ImagePoint& a, const ImagePoint& b, const ImagePoint& c);
// x first, then y.
bool point_less(const ImagePoint& p, const ImagePoint& q);
// Monotone-chain hull, starting at the smallest (x, y); fewer than three
// points come back unchanged.
PointList convex_hull(PointList points);

}  // namespace korvane
