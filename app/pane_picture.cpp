#include "app/pane_picture.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/parallel.h"

namespace korvane {

namespace {

// Marks per parallel chunk of a composition pass.
constexpr int64_t kChunk = 1 << 16;

// Each point as its own pixel plus, away from the outermost rows and
// columns, its four diagonal neighbours; points outside the picture are
// skipped (the display composition's crosses).
void mark_points(uint8_t* marks, int32_t width, int32_t height, const PointList& points) {
  for (const ImagePoint& p : points) {
    if (p.x < 0 || p.x >= width || p.y < 0 || p.y >= height) continue;
    const int64_t at = int64_t{p.y} * width + p.x;
    marks[at] = PanePicture::kPoint;
    if (p.x > 0 && p.x < width - 1 && p.y > 0 && p.y < height - 1) {
      marks[at - width - 1] = PanePicture::kPoint;
      marks[at - width + 1] = PanePicture::kPoint;
      marks[at + width - 1] = PanePicture::kPoint;
      marks[at + width + 1] = PanePicture::kPoint;
    }
  }
}

}  // namespace

PanePicture::PanePicture(SharedPicture grey, Raster<uint8_t> marks, int64_t pixels)
    : grey_(std::move(grey)), marks_(std::move(marks)), pixels_(std::max<int64_t>(pixels, 0)) {
  const auto holds = [this](std::size_t n) { return n == 0 || n == static_cast<std::size_t>(pixels_); };
  if (!holds(grey_.size()) || !holds(marks_.size())) throw std::invalid_argument("PanePicture: size mismatch");
}

void PanePicture::expand(int64_t from, int64_t count, uint32_t* out) const {
  const uint8_t* grey = grey_.data();
  const uint8_t* marks = marks_.empty() ? nullptr : marks_.data() + from;
  if (grey != nullptr) grey += from;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t mark = marks != nullptr ? marks[i] : uint8_t{kBase};
    out[i] = mark == kEdge    ? edge_word()
             : mark == kPoint ? point_word()
             : grey != nullptr ? uint32_t{grey[i]} * 0x010101u
                               : 0u;
  }
}

DisplayBuffer PanePicture::words() const {
  DisplayBuffer out(static_cast<std::size_t>(pixels_));
  parallel_for(0, pixels_, kChunk, [&](int64_t b, int64_t e) { expand(b, e - b, out.data() + b); });
  return out;
}

bool operator==(const PanePicture& a, const DisplayBuffer& b) {
  if (a.size() != static_cast<int64_t>(b.size())) return false;
  for (int64_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

std::unique_ptr<PanePicture> compose_pane(Raster<uint8_t> storage, const SharedPicture& image,
                                          const uint8_t* edge_map, const PointList& points, int32_t width,
                                          int32_t height, bool show_image, bool show_edges, bool show_points) {
  if (!show_image && !show_edges && !show_points) return nullptr;
  const int64_t pixels = width > 0 && height > 0 ? int64_t{width} * int64_t{height} : 0;
  if (!pane_needs_marks(show_edges, show_points)) {
    Raster<uint8_t>().swap(storage);
  } else {
    storage.resize(static_cast<std::size_t>(pixels));
    uint8_t* marks = storage.data();
    // Every mark is rewritten, edges first, so the result does not depend on
    // what the storage held; each mark depends only on its own pixel.
    parallel_for(0, pixels, kChunk, [=](int64_t b, int64_t e) {
      if (show_edges) {
        for (int64_t i = b; i < e; ++i) marks[i] = edge_map[i] != 0 ? PanePicture::kEdge : PanePicture::kBase;
      } else {
        std::fill(marks + b, marks + e, PanePicture::kBase);
      }
    });
    if (show_points) mark_points(marks, width, height, points);
  }
  return std::make_unique<PanePicture>(show_image ? image : SharedPicture(), std::move(storage), pixels);
}

}  // namespace korvane
