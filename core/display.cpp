#include "core/display.h"

#include "core/parallel.h"

namespace korvane {

namespace {

// Words per parallel chunk of a composition pass.
constexpr int64_t kChunk = 1 << 16;

constexpr uint32_t grey_word(uint8_t v) { return uint32_t{v} * 0x010101u; }

size_t count_of(int64_t pixels) { return pixels > 0 ? static_cast<size_t>(pixels) : 0; }

int64_t pixels_of(int32_t width, int32_t height) {
  return width > 0 && height > 0 ? int64_t{width} * int64_t{height} : 0;
}

// The first two composition steps over out[0 .. pixels): the grey
// conversion or black, then the edge colour where the edge map is set.
// Chunks of the picture are filled in parallel; each word depends only on
// its own pixel, so the result does not depend on the split.
void fill_layers(uint32_t* out, int64_t pixels, const uint8_t* image, const uint8_t* edge_map, uint32_t edge) {
  parallel_for(0, pixels, kChunk, [=](int64_t b, int64_t e) {
    if (image != nullptr && edge_map != nullptr) {
      for (int64_t i = b; i < e; ++i) out[i] = edge_map[i] != 0 ? edge : grey_word(image[i]);
    } else if (image != nullptr) {
      for (int64_t i = b; i < e; ++i) out[i] = grey_word(image[i]);
    } else if (edge_map != nullptr) {
      for (int64_t i = b; i < e; ++i) out[i] = edge_map[i] != 0 ? edge : 0u;
    } else {
      for (int64_t i = b; i < e; ++i) out[i] = 0u;
    }
  });
}

// Draws each point as its own pixel plus, away from the outermost rows and
// columns, its four diagonal neighbours. Points outside the picture are
// skipped.
void draw_points(uint32_t* out, int32_t width, int32_t height, const PointList& points, uint32_t colour) {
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
  DisplayBuffer out(count_of(pixels));
  fill_layers(out.data(), static_cast<int64_t>(out.size()), image, nullptr, 0);
  return out;
}

DisplayBuffer display_edges(const uint8_t* edge_map, int64_t pixels, uint32_t edge_colour) {
  DisplayBuffer out(count_of(pixels));
  fill_layers(out.data(), static_cast<int64_t>(out.size()), nullptr, edge_map, display_colour(edge_colour));
  return out;
}

DisplayBuffer display_grey_edges(const uint8_t* image, const uint8_t* edge_map, int64_t pixels,
                                 uint32_t edge_colour) {
  DisplayBuffer out(count_of(pixels));
  fill_layers(out.data(), static_cast<int64_t>(out.size()), image, edge_map, display_colour(edge_colour));
  return out;
}

DisplayBuffer display_points(const PointList& points, int32_t width, int32_t height, uint32_t point_colour) {
  DisplayBuffer out(count_of(pixels_of(width, height)), 0u);
  draw_points(out.data(), width, height, points, point_colour);
  return out;
}

DisplayBuffer display_grey_points(const uint8_t* image, int32_t width, int32_t height, const PointList& points,
                                  uint32_t point_colour) {
  DisplayBuffer out = display_grey(image, pixels_of(width, height));
  draw_points(out.data(), width, height, points, point_colour);
  return out;
}

DisplayBuffer display_grey_edges_points(const uint8_t* image, const uint8_t* edge_map, int32_t width,
                                        int32_t height, const PointList& points, uint32_t edge_colour,
                                        uint32_t point_colour) {
  DisplayBuffer out = display_grey_edges(image, edge_map, pixels_of(width, height), edge_colour);
  draw_points(out.data(), width, height, points, point_colour);
  return out;
}

DisplayBuffer display_edges_points(const uint8_t* edge_map, int32_t width, int32_t height,
                                   const PointList& points, uint32_t edge_colour, uint32_t point_colour) {
  DisplayBuffer out = display_edges(edge_map, pixels_of(width, height), edge_colour);
  draw_points(out.data(), width, height, points, point_colour);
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
  if (out && out->size() == count_of(pixels)) {
    // The pane already holds a picture of this size: compose over it. Every
    // word is rewritten, so the result is the one a new buffer would hold,
    // without allocating and first touching a new raster.
    fill_layers(out->data(), pixels, show_image ? image : nullptr, show_edges ? edge_map : nullptr,
                display_colour(kEdgeColour));
    if (show_points) draw_points(out->data(), width, height, points, kPointColour);
    return out.get();
  }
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
