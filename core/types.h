// Shared value types of the workbench.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

// A pixel position: x is the column from the left, y the row from the top.
struct ImagePoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const ImagePoint&, const ImagePoint&) = default;
};

using PointList = std::vector<ImagePoint>;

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

// Height of the title band every picture pane draws above its picture.
inline constexpr int32_t kTitleBand = 25;

}  // namespace korvane
