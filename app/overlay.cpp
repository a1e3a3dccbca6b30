#include "app/overlay.h"

#include "app/bresenham.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvane {

namespace {

constexpr uint32_t kNoInk = 0xFFFFFFFFu;  // not a 0x00RRGGBB colour

// A small bitmap font: 5 x 9 cells, '#' is ink. Capitals and digits stand on
// row 6; rows 7 and 8 hold the descenders.
constexpr int32_t kGlyphWidth = 5;
constexpr int32_t kGlyphHeight = 9;
constexpr int32_t kGlyphAdvance = kGlyphWidth + 1;

struct Glyph {
  char c;
  std::array<std::string_view, kGlyphHeight> rows;
};

constexpr std::array<Glyph, 22> kFont{{
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", ".....", "....."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", ".....", "....."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", ".....", "....."}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####.", ".....", "....."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", ".....", "....."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", ".....", "....."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", ".....", "....."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", ".....", "....."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", ".....", "....."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##..", ".....", "....."}},
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", ".....", "....."}},
    {'b', {"#....", "#....", "####.", "#...#", "#...#", "#...#", "####.", ".....", "....."}},
    {'d', {"....#", "....#", ".####", "#...#", "#...#", "#...#", ".####", ".....", "....."}},
    {'f', {"..##.", ".#...", "####.", ".#...", ".#...", ".#...", ".#...", ".....", "....."}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", ".....", "....."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", ".....", "....."}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", ".....", "....."}},
    {'q', {".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", "....#"}},
    {'t', {".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##.", ".....", "....."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", ".....", "....."}},
    {'y', {".....", ".....", "#...#", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
}};

constexpr bool font_cells_are_whole() {
  for (const Glyph& g : kFont) {
    for (std::string_view row : g.rows) {
      if (row.size() != kGlyphWidth) return false;
    }
  }
  return true;
}
static_assert(font_cells_are_whole(), "every glyph row is one cell wide");

// The glyph of a character; nothing for a space or a character the font
// lacks (drawn as a space).
const Glyph* glyph_of(char c) {
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

int64_t text_width(std::string_view text, int32_t scale) {
  return text.empty() ? 0 : (int64_t(text.size()) * kGlyphAdvance - 1) * scale;
}

// Where each mark's colour goes before the picture and the halos are laid
// under it; kNoInk where no mark is.
class Ink {
 public:
  Ink(int32_t width, int32_t height)
      : width_(width), height_(height), ink_(static_cast<size_t>(width) * static_cast<size_t>(height), kNoInk) {}

  uint32_t at(int64_t x, int64_t y) const { return ink_[index(x, y)]; }
  bool inside(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  void dot(int64_t x, int64_t y, uint32_t rgb) {
    if (inside(x, y)) ink_[index(x, y)] = rgb;
  }

  // Fills [left, right] x [top, bottom], clipped to the picture.
  void fill(int64_t left, int64_t top, int64_t right, int64_t bottom, uint32_t rgb) {
    for (int64_t y = std::max<int64_t>(top, 0); y <= std::min<int64_t>(bottom, height_ - 1); ++y) {
      for (int64_t x = std::max<int64_t>(left, 0); x <= std::min<int64_t>(right, width_ - 1); ++x) {
        ink_[index(x, y)] = rgb;
      }
    }
  }

  // Text on a dark plate one pixel larger than its cells' inked rows (rows
  // is 7 without descenders, 9 with), so it reads over the lines under it.
  void label(int64_t x, int64_t y, std::string_view text, int32_t rows, int32_t scale, uint32_t rgb) {
    fill(x - 1, y - 1, x + text_width(text, scale), y + int64_t{rows} * scale, kOverlayHalo);
    this->text(x, y, text, scale, rgb);
  }

  // A straight line with both end points, by Bresenham's steps. A line that
  // leaves the picture is first cut to the picture and a pixel around it.
  void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t rgb) {
    if (!inside(x0, y0) || !inside(x1, y1)) {
      if (!clip(x0, y0, x1, y1)) return;
    }
    for_each_line_pixel(x0, y0, x1, y1, [&](int64_t x, int64_t y) { dot(x, y, rgb); });
  }

  // Text with its top-left corner at (x, y), each font pixel a square of
  // scale pixels.
  void text(int64_t x, int64_t y, std::string_view text, int32_t scale, uint32_t rgb) {
    for (const char c : text) {
      if (const Glyph* g = glyph_of(c)) {
        for (int32_t row = 0; row < kGlyphHeight; ++row) {
          for (int32_t column = 0; column < kGlyphWidth; ++column) {
            if (g->rows[row][column] != '#') continue;
            for (int32_t i = 0; i < scale; ++i) {
              for (int32_t j = 0; j < scale; ++j) dot(x + column * scale + j, y + row * scale + i, rgb);
            }
          }
        }
      }
      x += int64_t{kGlyphAdvance} * scale;
    }
  }

 private:
  size_t index(int64_t x, int64_t y) const { return static_cast<size_t>(y) * width_ + static_cast<size_t>(x); }

  // Cuts the line to [-1, width] x [-1, height] (Liang and Barsky's
  // parameters) and rounds the new end points; false when nothing is left.
  bool clip(int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) const {
    const double fx = double(x0);
    const double fy = double(y0);
    const double dx = double(x1) - fx;
    const double dy = double(y1) - fy;
    const std::array<double, 4> p{-dx, dx, -dy, dy};
    const std::array<double, 4> q{fx + 1, double(width_) - fx, fy + 1, double(height_) - fy};
    double t0 = 0;
    double t1 = 1;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == 0) {
        if (q[i] < 0) return false;
        continue;
      }
      const double r = q[i] / p[i];
      if (p[i] < 0) {
        if (r > t1) return false;
        t0 = std::max(t0, r);
      } else {
        if (r < t0) return false;
        t1 = std::min(t1, r);
      }
    }
    x1 = std::llround(fx + t1 * dx);
    y1 = std::llround(fy + t1 * dy);
    x0 = std::llround(fx + t0 * dx);
    y0 = std::llround(fy + t0 * dy);
    return true;
  }

  int32_t width_;
  int32_t height_;
  std::vector<uint32_t> ink_;
};

}  // namespace

int32_t overlay_scale(int32_t width, int32_t height) {
  return std::clamp(std::min(width, height) / 320 + 1, 1, 4);
}

DisplayBuffer render_overlay(const GreyImage& picture, int32_t width, int32_t height,
                             const std::vector<PointList>& hulls, const PointList& centres,
                             const std::optional<OverlayQuality>& quality) {
  if (width <= 0 || height <= 0) return {};
  const int32_t scale = overlay_scale(width, height);
  const int64_t reach = 3 * scale;
  Ink ink(width, height);

  const size_t features = std::max(hulls.size(), centres.size());
  for (size_t k = 0; k < features; ++k) {
    if (k < hulls.size()) {
      const PointList& hull = hulls[k];
      for (size_t i = 0; i < hull.size(); ++i) {
        const ImagePoint a = hull[i];
        const ImagePoint b = hull[(i + 1) % hull.size()];
        ink.line(a.x, a.y, b.x, b.y, kOverlayHull);
        if (hull.size() == 2) break;
      }
    }
    if (k < centres.size()) {
      const int64_t x = centres[k].x;
      const int64_t y = centres[k].y;
      ink.line(x - reach, y, x + reach, y, kOverlayCentre);
      ink.line(x, y - reach, x, y + reach, kOverlayCentre);
      if (!ink.inside(x, y)) continue;
      // The number sits above and right of the cross, moved inside the
      // picture where that place is outside it.
      const std::string label = std::to_string(k + 1);
      const int64_t label_w = text_width(label, scale);
      const int64_t label_h = int64_t{7} * scale;
      int64_t left = x + reach + 2;
      int64_t top = y - reach - 2 - label_h;
      if (left + label_w + 1 > width) left = x - reach - 2 - label_w;
      if (top < 1) top = y + reach + 2;
      left = std::clamp<int64_t>(left, 1, std::max<int64_t>(1, width - 1 - label_w));
      top = std::clamp<int64_t>(top, 1, std::max<int64_t>(1, height - 1 - label_h));
      ink.label(left, top, label, 7, scale, kOverlayLabel);
    }
  }

  if (quality) {
    char text[48];
    std::snprintf(text, sizeof text, "quality %.2f%s", quality->value, quality->doubtful ? " doubtful" : "");
    const int64_t margin = 2 * scale;
    ink.label(margin, margin, text, kGlyphHeight, scale, quality->doubtful ? kOverlayDoubtful : kOverlayQuality);
  }

  DisplayBuffer out(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      const uint32_t mark = ink.at(x, y);
      if (mark != kNoInk) {
        out[i] = mark;
        continue;
      }
      bool near_mark = false;
      for (int32_t dy = -1; dy <= 1 && !near_mark; ++dy) {
        for (int32_t dx = -1; dx <= 1 && !near_mark; ++dx) {
          near_mark = ink.inside(x + dx, y + dy) && ink.at(x + dx, y + dy) != kNoInk;
        }
      }
      const uint32_t grey = i < picture.size() ? picture[i] : 0;
      out[i] = near_mark ? kOverlayHalo : grey << 16 | grey << 8 | grey;
    }
  }
  return out;
}

}  // namespace korvane
