#include "core/display.h"

namespace korvane {

namespace {

constexpr uint32_t grey_word(uint8_t v) { return uint32_t{v} * 0x010101u; }

size_t count_of(int64_t pixels) { return pixels > 0 ? static_cast<size_t>(pixels) : 0; }

int64_t pixels_of(int32_t width, int32_t height) {
  return width > 0 && height > 0 ? int64_t{width} * int64_t{height} : 0;
}

// Draws each point as its own pixel plus, away from the outermost rows and
// columns, its four diagonal neighbours. Points outside the picture are
// skipped.
void draw_points(DisplayBuffer& out, int32_t width, int32_t height, const PointList& points, uint32_t colour) {
  if (width <= 0 || height <= 0) return;
  const uint32_t word = display_colour(colour);
  for (const ImagePoint& p : points) {
    if (p.x < 0 || p.x >= width || p.y < 0 || p.y >= height) continue;
    const int64_t at = int64_t{p.y} * width + p.x;
    out[at] = word;
    if (p.x > 0 && p.x < width - 1 && p.y > 0 && p.y < height - 1) {
      out[at - width - 1] = word;
      out[at - width + 1] = word;
      out[at + width - 1] = word;
      out[at + width + 1] = word;
    }
  }
}

}  // namespace

uint32_t display_colour(uint32_t colour) {
  const uint32_t red = colour & 0xFFu;
  const uint32_t green = (colour >> 8) & 0xFFu;
  const uint32_t blue = (colour >> 16) & 0xFFu;
  return red * 65536u + green * 256u + blue;
}

DisplayBuffer display_grey(const uint8_t* image, int64_t pixels) {
  const size_t n = count_of(pixels);
  DisplayBuffer out(n);
  uint32_t* o = out.data();
  for (size_t i = 0; i < n; ++i) o[i] = grey_word(image[i]);
  return out;
}

DisplayBuffer display_edges(const uint8_t* edge_map, int64_t pixels, uint32_t edge_colour) {
  const size_t n = count_of(pixels);
  const uint32_t edge = display_colour(edge_colour);
  DisplayBuffer out(n);
  uint32_t* o = out.data();
  for (size_t i = 0; i < n; ++i) o[i] = edge_map[i] != 0 ? edge : 0u;
  return out;
}

DisplayBuffer display_grey_edges(const uint8_t* image, const uint8_t* edge_map, int64_t pixels,
                                 uint32_t edge_colour) {
  const size_t n = count_of(pixels);
  const uint32_t edge = display_colour(edge_colour);
  DisplayBuffer out(n);
  uint32_t* o = out.data();
  for (size_t i = 0; i < n; ++i) o[i] = edge_map[i] != 0 ? edge : grey_word(image[i]);
  return out;
}

DisplayBuffer display_points(const PointList& points, int32_t width, int32_t height, uint32_t point_colour) {
  DisplayBuffer out(count_of(pixels_of(width, height)), 0u);
  draw_points(out, width, height, points, point_colour);
  return out;
}

DisplayBuffer display_grey_points(const uint8_t* image, int32_t width, int32_t height, const PointList& points,
                                  uint32_t point_colour) {
  DisplayBuffer out = display_grey(image, pixels_of(width, height));
  draw_points(out, width, height, points, point_colour);
  return out;
}

DisplayBuffer display_grey_edges_points(const uint8_t* image, const uint8_t* edge_map, int32_t width,
                                        int32_t height, const PointList& points, uint32_t edge_colour,
                                        uint32_t point_colour) {
  DisplayBuffer out = display_grey_edges(image, edge_map, pixels_of(width, height), edge_colour);
  draw_points(out, width, height, points, point_colour);
  return out;
}

DisplayBuffer display_edges_points(const uint8_t* edge_map, int32_t width, int32_t height,
                                   const PointList& points, uint32_t edge_colour, uint32_t point_colour) {
  DisplayBuffer out = display_edges(edge_map, pixels_of(width, height), edge_colour);
  draw_points(out, width, height, points, point_colour);
  return out;
}

DisplayBuffer* compose_display(std::unique_ptr<DisplayBuffer>& out, const uint8_t* image,
                               const uint8_t* edge_map, const PointList& points, int32_t width, int32_t height,
                               bool show_image, bool show_edges, bool show_points) {
  if (!show_image && !show_edges && !show_points) {
    out.reset();
    return nullptr;
  }
  const int64_t pixels = pixels_of(width, height);
  DisplayBuffer picture;
  if (show_image && show_edges && show_points) {
    picture = display_grey_edges_points(image, edge_map, width, height, points, kEdgeColour, kPointColour);
  } else if (show_image && show_edges) {
    picture = display_grey_edges(image, edge_map, pixels, kEdgeColour);
  } else if (show_image && show_points) {
    picture = display_grey_points(image, width, height, points, kPointColour);
  } else if (show_image) {
    picture = display_grey(image, pixels);
  } else if (show_edges && show_points) {
    picture = display_edges_points(edge_map, width, height, points, kEdgeColour, kPointColour);
  } else if (show_edges) {
    picture = display_edges(edge_map, pixels, kEdgeColour);
  } else {
    picture = display_points(points, width, height, kPointColour);
  }
  // The new picture is complete before the old one is freed, so a failed
  // allocation leaves the pane's picture as it was.
  out = std::make_unique<DisplayBuffer>(std::move(picture));
  return out.get();
}

}  // namespace korvane
