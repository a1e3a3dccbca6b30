// The pixels of a straight line by Bresenham's integer steps.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace korvane {

// Calls plot(x, y) for every pixel of the line from (x0, y0) to (x1, y1),
// both end points included, in order from the first. The caller keeps the
// line short enough to walk (the steps are max(|x1 - x0|, |y1 - y0|)).
template <class Plot>
void for_each_line_pixel(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Plot&& plot) {
  const int64_t dx = std::llabs(x1 - x0);
  const int64_t dy = -std::llabs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1;
  const int64_t sy = y0 < y1 ? 1 : -1;
  int64_t error = dx + dy;
  for (;;) {
    plot(x0, y0);
    if (x0 == x1 && y0 == y1) break;
    const int64_t twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x0 += sx;
    }
    if (twice <= dx) {
      error += dx;
      y0 += sy;
    }
  }
}

}  // namespace korvane
