// Pane pictures composed from a grey image, an edge map and a point list.
//
// Colour arguments are 0x00BBGGRR (red in the low byte); stored pixels are
// 0x00RRGGBB. Every caller passes the edge colour kEdgeColour and the point
// colour kPointColour.
#pragma once

#include <cstdint>
#include <memory>

#include "core/types.h"

namespace korvane {

inline constexpr uint32_t kEdgeColour = 0xFF0000;   // blue
inline constexpr uint32_t kPointColour = 0x00FFFF;  // yellow

// 0x00BBGGRR -> 0x00RRGGBB.
uint32_t display_colour(uint32_t colour);

DisplayBuffer display_grey(const uint8_t* image, int64_t pixels);
DisplayBuffer display_edges(const uint8_t* edge_map, int64_t pixels, uint32_t edge_colour);
DisplayBuffer display_grey_edges(const uint8_t* image, const uint8_t* edge_map, int64_t pixels,
                                 uint32_t edge_colour);
DisplayBuffer display_points(const PointList& points, int32_t width, int32_t height, uint32_t point_colour);
DisplayBuffer display_grey_points(const uint8_t* image, int32_t width, int32_t height, const PointList& points,
                                  uint32_t point_colour);
DisplayBuffer display_grey_edges_points(const uint8_t* image, const uint8_t* edge_map, int32_t width,
                                        int32_t height, const PointList& points, uint32_t edge_colour,
                                        uint32_t point_colour);
DisplayBuffer display_edges_points(const uint8_t* edge_map, int32_t width, int32_t height,
                                   const PointList& points, uint32_t edge_colour, uint32_t point_colour);

// Chooses the composition by the three Show flags, stores it in out (null
// when all three are off; the old picture is freed) and returns out.get().
// When out already holds a picture of width x height words, the new one is
// composed over it instead of into a new buffer (no allocation, so nothing
// can fail there).
DisplayBuffer* compose_display(std::unique_ptr<DisplayBuffer>& out, const uint8_t* image,
                               const uint8_t* edge_map, const PointList& points, int32_t width, int32_t height,
                               bool show_image, bool show_edges, bool show_points);

}  // namespace korvane
