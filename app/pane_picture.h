// The picture a pane shows, held narrow.
//
// Every pane picture is a grey picture or black, with edge pixels painted in
// the edge colour and small crosses in the point colour over it. Instead of
// a 32-bit word per pixel the pane keeps the grey picture it shows (shared
// with the detector that holds it, so it costs nothing), one bit a pixel for
// the edges when it shows them, and the pixels of the crosses as a sorted
// list of indices. Its words, 0x00RRGGBB, are exactly those of the display
// composition of the same image, edge map and points (grey or black, then
// edges, then crosses over both): the panes expand the rows they paint, and
// Save expands the whole picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/display.h"
#include "core/raster.h"
#include "core/shared_picture.h"
#include "core/types.h"

namespace korvane {

class PanePicture {
 public:
  PanePicture() = default;
  // pixels words: the grey picture (none: black), under the edges (bit i %
  // 8 of byte i / 8 set for an edge pixel i; none: no edges), under the
  // point pixels (ascending indices below pixels). A grey picture or edge
  // bits that are not empty hold pixels values (edge_bytes(pixels) bytes).
  PanePicture(SharedPicture grey, Raster<uint8_t> edge_bits, std::vector<int64_t> point_pixels, int64_t pixels);

  int64_t size() const { return pixels_; }
  // The word of pixel i (0 <= i < size()).
  uint32_t operator[](int64_t i) const;
  // Writes the words of pixels [from, from + count) to out.
  void expand(int64_t from, int64_t count, uint32_t* out) const;
  // Every word, as the display composition returns them.
  DisplayBuffer words() const;

  const SharedPicture& grey() const { return grey_; }
  const Raster<uint8_t>& edge_bits() const { return edge_bits_; }
  const std::vector<int64_t>& point_pixels() const { return point_pixels_; }
  // Hands the edge bits' storage over (for composing the next picture in it).
  Raster<uint8_t> take_edge_bits() { return std::move(edge_bits_); }

  // Bytes of edge bits for a picture of pixels pixels.
  static int64_t edge_bytes(int64_t pixels) { return pixels > 0 ? (pixels + 7) / 8 : 0; }
  static constexpr uint32_t edge_word() { return 0x0000FFu; }   // display_colour(kEdgeColour)
  static constexpr uint32_t point_word() { return 0xFFFF00u; }  // display_colour(kPointColour)

  friend bool operator==(const PanePicture& a, const DisplayBuffer& b);

 private:
  SharedPicture grey_;
  Raster<uint8_t> edge_bits_;
  std::vector<int64_t> point_pixels_;
  int64_t pixels_ = 0;
};

// The pane picture for the three Show flags, as compose_display chooses it:
// null when all three are off; otherwise the image when show_image, with the
// edge map's pixels (show_edges) and each point's cross (show_points) over
// it. The edge bits are composed in storage (resized to the picture's
// edge_bytes when it has another size; its old contents do not matter), or
// the storage is freed when the edges are not shown. Composing into storage
// of the right size allocates only the picture object and its point list.
std::unique_ptr<PanePicture> compose_pane(Raster<uint8_t> storage, const SharedPicture& image,
                                          const uint8_t* edge_map, const PointList& points, int32_t width,
                                          int32_t height, bool show_image, bool show_edges, bool show_points);

}  // namespace korvane
