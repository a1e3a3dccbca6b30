// The picture a pane shows, held narrow.
//
// Every pane picture is a grey picture or black with a few pixels painted in
// the edge colour and the point colour over it. Instead of a 32-bit word per
// pixel the pane keeps the grey picture it shows (shared with the detector
// that holds it, so it costs nothing) and, when anything is painted over it,
// one mark byte a pixel: kBase shows the grey picture (black without one),
// kEdge the edge colour and kPoint the point colour. Its words, 0x00RRGGBB,
// are exactly those of the display composition of the same image, edge map
// and points: the panes expand the rows they paint, and Save expands the
// whole picture.
#pragma once

#include <cstdint>
#include <memory>

#include "core/display.h"
#include "core/raster.h"
#include "core/shared_picture.h"
#include "core/types.h"

namespace korvane {

class PanePicture {
 public:
  enum : uint8_t { kBase = 0, kEdge = 1, kPoint = 2 };

  PanePicture() = default;
  // pixels words: the grey picture (none: black) under the marks (none: no
  // marks). A grey picture or marks that are not empty hold pixels values.
  PanePicture(SharedPicture grey, Raster<uint8_t> marks, int64_t pixels);

  int64_t size() const { return pixels_; }
  // The word of pixel i (0 <= i < size()).
  uint32_t operator[](int64_t i) const {
    const uint8_t mark = marks_.empty() ? uint8_t{kBase} : marks_[static_cast<std::size_t>(i)];
    if (mark == kEdge) return edge_word();
    if (mark == kPoint) return point_word();
    return grey_.empty() ? 0u : uint32_t{grey_[static_cast<std::size_t>(i)]} * 0x010101u;
  }
  // Writes the words of pixels [from, from + count) to out.
  void expand(int64_t from, int64_t count, uint32_t* out) const;
  // Every word, as the display composition returns them.
  DisplayBuffer words() const;

  const SharedPicture& grey() const { return grey_; }
  const Raster<uint8_t>& marks() const { return marks_; }
  // Hands the mark storage over (for composing the next picture in it).
  Raster<uint8_t> take_marks() { return std::move(marks_); }

  static constexpr uint32_t edge_word() { return 0x0000FFu; }   // display_colour(kEdgeColour)
  static constexpr uint32_t point_word() { return 0xFFFF00u; }  // display_colour(kPointColour)

  friend bool operator==(const PanePicture& a, const DisplayBuffer& b);

 private:
  SharedPicture grey_;
  Raster<uint8_t> marks_;
  int64_t pixels_ = 0;
};

// The pane picture for the three Show flags, as compose_display chooses it:
// null when all three are off; otherwise the image when show_image, with the
// edge map's pixels (show_edges) and each point's cross (show_points) marked
// over it. The marks are composed in storage (resized to width x height
// when it has another size; its old contents do not matter), or without
// marks when neither edges nor points are shown (storage is then freed).
// Composing into storage of the right size allocates nothing but the
// picture itself.
std::unique_ptr<PanePicture> compose_pane(Raster<uint8_t> storage, const SharedPicture& image,
                                          const uint8_t* edge_map, const PointList& points, int32_t width,
                                          int32_t height, bool show_image, bool show_edges, bool show_points);

// Whether compose_pane with these flags marks anything over the picture.
inline bool pane_needs_marks(bool show_edges, bool show_points) { return show_edges || show_points; }

}  // namespace korvane
