// Drawing of synthetic part pictures for the samples and the accuracy
// benchmark: a small deterministic random source, an anti-aliased grey
// canvas with filled shapes, line art and block lettering, the part scenes
// built from them, and PGM output.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane::scenes {

// splitmix64: the same numbers on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, 1) from the top 53 bits.
  double uniform();
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Uniform integer in [lo, hi].
  int integer(int lo, int hi);
  // Approximately standard normal: the sum of 12 uniforms minus 6.
  double normal();

 private:
  uint64_t state_;
};

struct Vec2 {
  double x = 0;
  double y = 0;
};

// A feature box in picture pixels: left, top, right, bottom.
struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Box around the square of half-size r centred at (x, y), grown by margin.
Box box_around(double x, double y, double r, double margin);

// A grey level that varies linearly over the picture: value at (x, y) is
// base + gx * (x - ox) + gy * (y - oy). Gives the shapes gentle shading.
struct Shade {
  double base = 128;
  double gx = 0;
  double gy = 0;
  double ox = 0;
  double oy = 0;
  double at(double x, double y) const { return base + gx * (x - ox) + gy * (y - oy); }
};

// Flat grey.
inline Shade flat(double v) { return Shade{v, 0, 0, 0, 0}; }
// Grey v at (ox, oy) with the given slope per pixel.
inline Shade sloped(double v, double gx, double gy, double ox, double oy) {
  return Shade{v, gx, gy, ox, oy};
}

// A grey picture of doubles, drawn with a margin of surroundings beyond its
// border (so a moved copy has real content to show there). Coordinates are
// the picture's: the margin lies at negative positions and beyond width and
// height. Pixel (c, r) covers [c - 0.5, c + 0.5] x
// [r - 0.5, r + 0.5]; shapes are painted over what is there with their
// coverage of each pixel (4 x 4 sub-samples), which anti-aliases the edges.
class Canvas {
 public:
  Canvas(int width, int height, Shade background, int margin = 0);

  int width() const { return width_; }
  int height() const { return height_; }
  int margin() const { return margin_; }
  // Value at picture pixel (c, r); -margin <= c < width + margin, likewise r.
  double& at(int c, int r) { return pixels_[index(c, r)]; }
  double at(int c, int r) const { return pixels_[index(c, r)]; }

  using Inside = std::function<bool(double, double)>;
  // Paints the region inside(x, y) within the given bounds (picture
  // coordinates, inclusive) with the shade.
  void fill(double x0, double y0, double x1, double y1, const Inside& inside, const Shade& shade);

  void disc(double cx, double cy, double r, const Shade& shade);
  void ring(double cx, double cy, double r_inner, double r_outer, const Shade& shade);
  void ellipse(double cx, double cy, double rx, double ry, double angle_deg, const Shade& shade);
  void rect(double x0, double y0, double x1, double y1, const Shade& shade);
  // A rectangle of the given size centred at (cx, cy), turned by angle.
  void rotated_rect(double cx, double cy, double w, double h, double angle_deg, const Shade& shade);
  // Polygon by the even-odd rule.
  void polygon(const std::vector<Vec2>& points, const Shade& shade);
  // A straight stroke of the given width with round ends.
  void line(Vec2 a, Vec2 b, double width, const Shade& shade);
  void polyline(const std::vector<Vec2>& points, double width, const Shade& shade);
  // Circle outline of the given stroke width.
  void circle(double cx, double cy, double r, double width, const Shade& shade);
  // Block lettering from a 5 x 7 cell font; cell is the size of one cell.
  // Letters the font lacks are left blank. Returns the width drawn.
  double text(double x, double y, const std::string& s, double cell, const Shade& shade);
  // Arrow from a to b with a filled head at b (dimension line art).
  void arrow(Vec2 a, Vec2 b, double width, double head, const Shade& shade);

  // Adds normal noise of the given standard deviation to every pixel.
  void add_noise(Rng& rng, double sigma);
  // The picture (without its margin) as bytes: v -> gain * v + offset, rounded, clamped to 0..255.
  std::vector<uint8_t> bytes(double gain = 1.0, double offset = 0.0) const;

 private:
  size_t index(int c, int r) const {
    return static_cast<size_t>(r + margin_) * static_cast<size_t>(width_ + 2 * margin_) +
           static_cast<size_t>(c + margin_);
  }

  int width_;
  int height_;
  int margin_;
  std::vector<double> pixels_;
};

// A picture made from another one through an inverse map: test pixel
// (c, r) takes the source value at inverse(c, r), sampled bilinearly with
// the source's outermost value repeated beyond its margin. inverse returns false when no
// position exists; such pixels take fill.
using InverseMap = std::function<bool(double, double, double&, double&)>;
Canvas resample(const Canvas& source, int width, int height, const InverseMap& inverse, double fill);

// Writes a raw 8-bit PGM ("P5"). True when the whole file was written.
bool write_pgm(const std::string& path, const std::vector<uint8_t>& pixels, int width, int height);

// The part scenes. Each draws onto the canvas from the rng (so one seed
// gives one scene; `jitter` scales the random variation of sizes and
// positions, 0 for the canonical drawing) and returns boxes around its
// distinct features, the best first.
std::vector<Box> draw_flange(Canvas& canvas, Rng& rng, double jitter);
std::vector<Box> draw_bracket(Canvas& canvas, Rng& rng, double jitter);
std::vector<Box> draw_gear(Canvas& canvas, Rng& rng, double jitter);
std::vector<Box> draw_board(Canvas& canvas, Rng& rng, double jitter);
std::vector<Box> draw_shapes(Canvas& canvas, Rng& rng, double jitter);
// Stochastic texture (gravel): many small overlapping stones. Boxes are
// arbitrary squares, there being no distinct features.
std::vector<Box> draw_gravel(Canvas& canvas, Rng& rng, double jitter);
// Cellular texture (pebbles): a close packing of rounded polygons of their
// own grey levels on a dark grout. Boxes as for gravel.
std::vector<Box> draw_pebbles(Canvas& canvas, Rng& rng, double jitter);
// Fibrous texture: many thin strokes of random direction and grey level
// over a mid-grey ground. Boxes as for gravel.
std::vector<Box> draw_fibres(Canvas& canvas, Rng& rng, double jitter);

// Background shading used by the scenes: a gentle diagonal gradient.
Shade background_shade(int width, int height, double level);

}  // namespace korvane::scenes
