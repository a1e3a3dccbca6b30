// Shared value types of the workbench.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvane {

// A pixel position: x is the column from the left, y the row from the top.
struct ImagePoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const ImagePoint&, const ImagePoint&) = default;
};

using PointList = std::vector<ImagePoint>;

// The pixel nearest to a sub-pixel coordinate: floor(v + 0.5), so halves
// round up (2.5 -> 3, -2.5 -> -2), clamped to the 32-bit range (NaN gives
// the smallest value).
inline int32_t round_to_pixel(double v) {
  const double r = std::floor(v + 0.5);
  if (!(r > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (!(r < 2147483647.0)) return std::numeric_limits<int32_t>::max();
  return int32_t(r);
}

// A box drawn on the template pane, in pane coordinates: x is the picture
// column, y the picture row plus the 25-pixel title band. left <= right and
// top <= bottom.
struct SelectionBox {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  friend bool operator==(const SelectionBox&, const SelectionBox&) = default;
};

// One 8-bit grey value per pixel, row-major from the top row.
using GreyImage = std::vector<uint8_t>;

// A pane picture: one 0x00RRGGBB word per pixel, row-major from the top row.
using DisplayBuffer = std::vector<uint32_t>;

// A finished edge picture as the alignment reads it: the edge map (non-zero
// = edge) and the detector's horizontal and vertical differences (those of
// a smoothed 8-bit picture, within +-255, held in 16 bits), all width x
// height rasters, row-major. A view: it owns nothing, and the
// rasters must outlive it.
struct EdgeRasters {
  const uint8_t* edges = nullptr;
  const int16_t* dx = nullptr;
  const int16_t* dy = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};

// An 8-bit grey picture as the robust stage reads it: width x height levels,
// row-major from the top row. A view: it owns nothing; a null pointer or no
// pixels stands for no picture.
struct GreyView {
  const uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  bool empty() const { return !pixels || width <= 0 || height <= 0; }
};

// Height of the title band every picture pane draws above its picture.
inline constexpr int32_t kTitleBand = 25;

}  // namespace korvane
