/*
 * Paints synthetic grey pictures into a canvas of doubles and returns, for each scene, a list of
 * boxes around places worth matching. Shapes come down to an inside test handed to Canvas::fill,
 * which blends a shade in by coverage, so later shapes lie over earlier ones and the order of
 * drawing is part of each scene. The scene functions take their variation from the caller's Rng,
 * so adding, dropping or moving a draw changes what follows it, including noise added later from
 * the same generator. A finished canvas can go through resample to make a moved copy, then
 * add_noise, then bytes, which rounds to 8 bits for write_pgm.
 */
#include "samples/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace korvane::scenes {

namespace {

constexpr double kPi = 3.14159265358979323846;

double rad(double deg) { return deg * kPi / 180.0; }

// 5 x 7 cells per letter, one string of five '#'/'.' per row.
struct Glyph {
  char c;
  // Each row needs at least five characters, because Canvas::text indexes columns 0 to 4 without
  // checking the length.
  const char* rows[7];
};

// Holds digits, capitals and three signs. A character without an entry, such as a space or a small
// letter, paints nothing but still takes up its place in the line.
constexpr Glyph kFont[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {'/', {"....#", "...#.", "...#.", "..#..", ".#...", ".#...", "#...."}},
};

// A linear search that runs for samples inside a letter cell, which is fine for short labels. The
// result points into the constant table, so it stays valid; callers must handle null.
const Glyph* find_glyph(char c) {
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

// Even-odd rule: counts the edges crossed by a ray going right from the point. For the square
// (0,0) to (4,4) and the point (1,2), only the edge at x = 4 lies to the right, so the count is
// odd and the point is inside. The outline closes itself from last point to first. With no points,
// j wraps round but the loop never runs, so the answer is false.
bool in_polygon(const std::vector<Vec2>& p, double x, double y) {
  bool inside = false;
  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    // Strict on one side only, so a corner shared by two edges is not counted twice. Horizontal
    // edges fail the test too, which keeps the division below away from zero.
    if ((p[i].y > y) != (p[j].y > y)) {
      double xc = p[j].x + (y - p[j].y) * (p[i].x - p[j].x) / (p[i].y - p[j].y);
      if (x < xc) inside = !inside;
    }
  }
  return inside;
}

// Squared distance, so callers compare it with a squared half width and save the root. From (13,4)
// to the segment (0,0)-(10,0), t is 1.3, clamped to 1, and the result is 9 + 16 = 25. The clamp is
// what gives strokes round ends.
double segment_distance2(Vec2 a, Vec2 b, double x, double y) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  // A segment of zero length would divide by zero; t = 0 treats it as the point a.
  double t = len2 > 0 ? ((x - a.x) * dx + (y - a.y) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  double ex = a.x + t * dx - x, ey = a.y + t * dy - y;
  return ex * ex + ey * ey;
}

// Rows count downwards, so growing angles turn clockwise on the picture: 0 is right, 90 is below
// the centre and 225 is upper left.
Vec2 polar(double cx, double cy, double r, double deg) {
  return {cx + r * std::cos(rad(deg)), cy + r * std::sin(rad(deg))};
}

}  // namespace

// The SplitMix64 step: the state moves on by a fixed odd constant and a copy of it is mixed. The
// unsigned arithmetic wraps by definition, so a given state gives the same value on every
// platform.
uint64_t Rng::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result can be
// 0 but never reaches 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

// Both ends are included: for 4 and 8 the span is 5, the remainder 0 to 4 and the result 4 to 8.
// hi must not be below lo, since hi = lo - 1 makes the span zero. Widening to 64 bits first keeps
// hi - lo from overflowing an int.
int Rng::integer(int lo, int hi) {
  uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo + 1);
  return lo + static_cast<int>(next() % span);
}

// Approximates a standard normal: each of the twelve uniforms has mean 1/2 and variance 1/12, so
// the sum has mean 6 and variance 1. Values stay within -6 and 6, and each call uses twelve draws.
double Rng::normal() {
  double s = 0;
  for (int i = 0; i < 12; ++i) s += uniform();
  return s - 6.0;
}

// Rounds outwards so the box never cuts the circle: x = 10.5, r = 3 and margin 2 give 5.5 and
// 15.5, hence 5 and 16. The box is not clipped to the picture.
Box box_around(double x, double y, double r, double margin) {
  double h = r + margin;
  return {static_cast<int>(std::floor(x - h)), static_cast<int>(std::floor(y - h)),
          static_cast<int>(std::ceil(x + h)), static_cast<int>(std::ceil(y + h))};
}

// draw_flange paints its notch with this shade at level 80, so the notch merges with the
// surroundings only on a canvas whose background was made with the same level.
Shade background_shade(int width, int height, double level) {
  return sloped(level, 0.05, 0.035, width * 0.5, height * 0.5);
}

// Coordinates are those of the picture, so the margin has negative ones and ones past the width
// and height. A 448 x 336 picture with margin 96 stores 640 x 528 values.
Canvas::Canvas(int width, int height, Shade background, int margin)
    : width_(width),
      height_(height),
      margin_(margin),
      pixels_(static_cast<size_t>(width + 2 * margin) * static_cast<size_t>(height + 2 * margin)) {
  for (int r = -margin; r < height + margin; ++r) {
    for (int c = -margin; c < width + margin; ++c) at(c, r) = background.at(c, r);
  }
}

// The shared painter. The corners must enclose the shape, because nothing further than the small
// padding is sampled, and the inside test must itself reject points beyond the shape, because the
// padding is sampled too. Pixel centres lie on whole coordinates, so pixel c spans c - 0.5 to c +
// 0.5.
void Canvas::fill(double x0, double y0, double x1, double y1, const Inside& inside, const Shade& shade) {
  // Floor and ceil already reach every pixel the region touches; the extra one is slack. Limiting
  // the range to the stored area lets shapes hang over the border, and one lying wholly outside
  // gives an empty loop.
  int c0 = std::max(-margin_, static_cast<int>(std::floor(x0)) - 1);
  int r0 = std::max(-margin_, static_cast<int>(std::floor(y0)) - 1);
  int c1 = std::min(width_ + margin_ - 1, static_cast<int>(std::ceil(x1)) + 1);
  int r1 = std::min(height_ + margin_ - 1, static_cast<int>(std::ceil(y1)) + 1);
  constexpr int kSub = 4;
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) {
      int hits = 0;
      for (int j = 0; j < kSub; ++j) {
        // Samples sit in the middle of four equal strips: for r = 10 they are 9.625, 9.875, 10.125
        // and 10.375.
        double y = r - 0.5 + (j + 0.5) / kSub;
        for (int i = 0; i < kSub; ++i) {
          double x = c - 0.5 + (i + 0.5) / kSub;
          if (inside(x, y)) ++hits;
        }
      }
      if (hits == 0) continue;
      double cover = static_cast<double>(hits) / (kSub * kSub);
      double& v = at(c, r);
      // Four hits of sixteen give cover 0.25, so 80 under a shade of 40 becomes 70. The shade is
      // taken once, at the pixel centre. Painting the same partly covered pixel again darkens or
      // lightens it further, so one shape should be one fill.
      v = v * (1.0 - cover) + shade.at(c, r) * cover;
    }
  }
}

void Canvas::disc(double cx, double cy, double r, const Shade& shade) {
  fill(cx - r, cy - r, cx + r, cy + r,
       [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }, shade);
}

// Both radii belong to the ring. They are compared as squares, so r_inner must not be negative;
// for circle this means a width of at most 2r.
void Canvas::ring(double cx, double cy, double r_inner, double r_outer, const Shade& shade) {
  fill(cx - r_outer, cy - r_outer, cx + r_outer, cy + r_outer,
       [=](double x, double y) {
         double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
         return d2 <= r_outer * r_outer && d2 >= r_inner * r_inner;
       },
       shade);
}

void Canvas::circle(double cx, double cy, double r, double width, const Shade& shade) {
  ring(cx, cy, r - width * 0.5, r + width * 0.5, shade);
}

// The square of the larger radius encloses the ellipse at any angle, so the region needs no
// rotation.
void Canvas::ellipse(double cx, double cy, double rx, double ry, double angle_deg, const Shade& shade) {
  double ca = std::cos(rad(angle_deg)), sa = std::sin(rad(angle_deg));
  double m = std::max(rx, ry);
  fill(cx - m, cy - m, cx + m, cy + m,
       [=](double x, double y) {
         // Turns the sample back by the angle into the ellipse's own axes, where the plain ellipse
         // equation holds.
         double u = (x - cx) * ca + (y - cy) * sa;
         double v = -(x - cx) * sa + (y - cy) * ca;
         return (u * u) / (rx * rx) + (v * v) / (ry * ry) <= 1.0;
       },
       shade);
}

// Edges are in sample coordinates, not whole pixels: an edge at x = 10 runs through the middle of
// pixel 10, which gets half coverage. Corners given in reverse order paint nothing.
void Canvas::rect(double x0, double y0, double x1, double y1, const Shade& shade) {
  fill(x0, y0, x1, y1, [=](double x, double y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; },
       shade);
}

void Canvas::rotated_rect(double cx, double cy, double w, double h, double angle_deg, const Shade& shade) {
  double ca = std::cos(rad(angle_deg)), sa = std::sin(rad(angle_deg));
  std::vector<Vec2> p;
  // The signs walk round the outline corner by corner; another order would cross the edges and
  // leave parts unfilled under the even-odd rule.
  const double sx[4] = {-1, 1, 1, -1}, sy[4] = {-1, -1, 1, 1};
  for (int i = 0; i < 4; ++i) {
    double u = sx[i] * w * 0.5, v = sy[i] * h * 0.5;
    p.push_back({cx + u * ca - v * sa, cy + u * sa + v * ca});
  }
  polygon(p, shade);
}

void Canvas::polygon(const std::vector<Vec2>& points, const Shade& shade) {
  // Also guards points[0] below against an empty list.
  if (points.size() < 3) return;
  double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const Vec2& p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  // Holding the points by reference is enough, since fill runs the test before it returns.
  fill(x0, y0, x1, y1, [&points](double x, double y) { return in_polygon(points, x, y); }, shade);
}

// The stroke reaches half its width past both ends with round caps, and equal ends give a dot. The
// region is widened by the same half width so that the caps are not cut off.
void Canvas::line(Vec2 a, Vec2 b, double width, const Shade& shade) {
  double h = width * 0.5;
  fill(std::min(a.x, b.x) - h, std::min(a.y, b.y) - h, std::max(a.x, b.x) + h, std::max(a.y, b.y) + h,
       [=](double x, double y) { return segment_distance2(a, b, x, y) <= h * h; }, shade);
}

void Canvas::polyline(const std::vector<Vec2>& points, double width, const Shade& shade) {
  if (points.size() < 2) return;
  double h = width * 0.5;
  double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const Vec2& p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  // One region for the whole stroke so joints are not painted twice.
  fill(x0 - h, y0 - h, x1 + h, y1 + h,
       [&points, h](double x, double y) {
         // Near any one segment is enough, so overlapping segments count once. Painted one by one,
         // a half-covered pixel at a joint would end up three quarters covered.
         for (size_t i = 1; i < points.size(); ++i) {
           if (segment_distance2(points[i - 1], points[i], x, y) <= h * h) return true;
         }
         return false;
       },
       shade);
}

// The top left corner of the text is at (x, y) and cell is the side of one font dot. A letter
// takes five dots and a gap of one. The width returned leaves out the last gap: four letters at
// cell 2.5 give 60 - 2.5 = 57.5. Scenes that centre a label repeat this formula before drawing, so
// the two must change together.
double Canvas::text(double x, double y, const std::string& s, double cell, const Shade& shade) {
  double advance = 6 * cell;
  double w = advance * static_cast<double>(s.size()) - cell;
  fill(x, y, x + w, y + 7 * cell,
       [=](double px, double py) {
         double u = (px - x) / cell, v = (py - y) / cell;
         // Negative values must go before the casts, which cut towards zero and would turn -0.5
         // into column or row 0. The padding of fill does send such samples here.
         if (u < 0 || v < 0 || v >= 7) return false;
         int k = static_cast<int>(u / 6);
         if (k >= static_cast<int>(s.size())) return false;
         // For u = 14.2, k is 2 and the column is 2. Column 5 is the gap between letters and would
         // lie past the end of the row string.
         int col = static_cast<int>(u - 6.0 * k);
         if (col >= 5) return false;
         const Glyph* g = find_glyph(s[static_cast<size_t>(k)]);
         return g != nullptr && g->rows[static_cast<int>(v)][col] == '#';
       },
       shade);
  return w;
}

void Canvas::arrow(Vec2 a, Vec2 b, double width, double head, const Shade& shade) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len = std::sqrt(dx * dx + dy * dy);
  // Without a length there is no direction, and the division below would fail.
  if (len <= 0) return;
  double ux = dx / len, uy = dy / len;
  // The shaft stops where the head begins, so its round cap does not blunt the tip at b. The head
  // is 0.8 times as wide as it is long. An arrow shorter than its head puts this point behind a.
  Vec2 base{b.x - ux * head, b.y - uy * head};
  line(a, base, width, shade);
  polygon({b, {base.x - uy * head * 0.4, base.y + ux * head * 0.4}, {base.x + uy * head * 0.4, base.y - ux * head * 0.4}},
          shade);
}

// Covers the margin too, so the number of draws depends on the margin as well as the picture size.
// Values may leave 0 to 255 here; they are limited only in bytes.
void Canvas::add_noise(Rng& rng, double sigma) {
  for (double& v : pixels_) v += sigma * rng.normal();
}

// Exports the picture without its margin.
std::vector<uint8_t> Canvas::bytes(double gain, double offset) const {
  std::vector<uint8_t> out(static_cast<size_t>(width_) * static_cast<size_t>(height_));
  for (int r = 0; r < height_; ++r) {
    for (int c = 0; c < width_; ++c) {
      // Adding 0.5 before floor rounds to nearest. The clamp has to come before the cast, as
      // converting a double outside the range of uint8_t is undefined.
      double v = std::floor(gain * at(c, r) + offset + 0.5);
      out[static_cast<size_t>(r) * width_ + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return out;
}

// Walks the output and asks inverse where each pixel comes from, so no output pixel is missed or
// written twice. Where inverse returns false the pixel keeps the fill value. The source margin is
// read as well, which gives a moved copy real scene at its borders.
Canvas resample(const Canvas& source, int width, int height, const InverseMap& inverse, double fill) {
  Canvas out(width, height, flat(fill));
  const int m = source.margin();
  const int lo = -m, hi_c = source.width() + m - 1, hi_r = source.height() + m - 1;
  // Repeats the outermost stored pixel, so the right and lower neighbours below can be read at the
  // very edge.
  auto at = [&](int c, int r) { return source.at(std::clamp(c, lo, hi_c), std::clamp(r, lo, hi_r)); };
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      double x = 0, y = 0;
      if (!inverse(c, r, x, y)) continue;
      // Keeps far-off coordinates from overflowing the casts to int. The result does not change,
      // because beyond the stored area both neighbours are already the same edge pixel.
      x = std::clamp(x, lo - 1.0, hi_c + 1.0);
      y = std::clamp(y, lo - 1.0, hi_r + 1.0);
      int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      double fx = x - x0, fy = y - y0;
      // Linear weights along the row: x = 3.25 takes 0.75 of column 3 and 0.25 of column 4. The
      // two rows are then mixed by fy in the same way.
      double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
      double bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
      out.at(c, r) = top * (1 - fy) + bottom * fy;
    }
  }
  return out;
}

// The header is written from width and height alone, so pixels must hold exactly width * height
// bytes in row order. The folder must already exist.
bool write_pgm(const std::string& path, const std::vector<uint8_t>& pixels, int width, int height) {
  // Binary mode stops platforms that translate line ends from altering pixel bytes equal to a
  // newline.
  std::ofstream f(path, std::ios::binary);
  if (!f) return false;
  f << "P5\n" << width << " " << height << "\n255\n";
  f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(f);
}

// ---------------------------------------------------------------- scenes

std::vector<Box> draw_flange(Canvas& cv, Rng& rng, double jitter) {
  // With jitter 0 the layout is fixed, though the uniform draws are still made and move the
  // generator on. The boxes come back as counterbored hole, bore, marking, notch, opposite hole;
  // make_samples keeps the first five and describes them in this order, so the insert positions
  // below matter.
  const double W = cv.width(), H = cv.height(), s = std::min(W, H);
  const double cx = W * (0.5 + jitter * rng.uniform(-0.04, 0.04));
  const double cy = H * (0.5 + jitter * rng.uniform(-0.04, 0.04));
  const double R = 0.42 * s * (1 + jitter * rng.uniform(-0.05, 0.03));
  const int holes = jitter > 0 ? rng.integer(4, 8) : 6;
  const double a0 = 15 + jitter * rng.uniform(-15, 15);
  const double hole_r = 0.075 * R;
  const double dark = 40;
  std::vector<Box> boxes;

  // Body with a turned chamfer line near the rim and a raised hub.
  cv.disc(cx, cy, R, sloped(170, -0.08, -0.1, cx, cy));
  cv.circle(cx, cy, 0.9 * R, 2.5, flat(135));
  cv.disc(cx, cy, 0.46 * R, sloped(210, -0.1, -0.1, cx, cy));
  // Alignment ticks on the rim.
  for (int k = 0; k < 3; ++k) {
    // Starts halfway between the first two holes: with six holes and a0 = 15 the ticks lie at 45,
    // 53 and 61 degrees.
    double a = a0 + 180.0 / holes + k * 8.0;
    cv.line(polar(cx, cy, 0.8 * R, a), polar(cx, cy, 0.87 * R, a), 2.2, flat(110));
  }
  // Locating notch in the outer edge.
  const double an = 200 + jitter * rng.uniform(-10, 10);
  {
    // The outer corners lie 2 pixels past the rim so the straight side between them clears the
    // round edge: with R = 141 its middle is about 142.5 from the centre. Otherwise a sliver of
    // the body would remain.
    Vec2 a = polar(cx, cy, R + 2, an - 5), b = polar(cx, cy, R + 2, an + 5), c = polar(cx, cy, 0.9 * R, an);
    cv.polygon({a, b, c}, background_shade(cv.width(), cv.height(), 80));
    Vec2 m = polar(cx, cy, 0.95 * R, an);
    boxes.push_back(box_around(m.x, m.y, 0.09 * R, 6));
  }
  // Bore with a keyway towards the top.
  cv.disc(cx, cy, 0.2 * R, flat(dark));
  cv.rect(cx - 0.05 * R, cy - 0.28 * R, cx + 0.05 * R, cy, flat(dark));
  // The centre is moved up by 0.04 R so that one box holds both the bore, 0.2 R downwards, and the
  // keyway, 0.28 R upwards.
  boxes.insert(boxes.begin(), box_around(cx, cy - 0.04 * R, 0.25 * R, 5));
  // Bolt holes on the pitch circle; the first is counterbored.
  for (int k = 0; k < holes; ++k) {
    Vec2 p = polar(cx, cy, 0.72 * R, a0 + 360.0 * k / holes);
    if (k == 0) cv.disc(p.x, p.y, 1.6 * hole_r, flat(130));
    cv.disc(p.x, p.y, hole_r, flat(dark + 10));
    if (k == 0) boxes.insert(boxes.begin(), box_around(p.x, p.y, 1.6 * hole_r, 6));
    // Exactly opposite the first hole when the count is even; with five holes it is k = 2, 144
    // degrees round.
    if (k == holes / 2) boxes.push_back(box_around(p.x, p.y, hole_r, 8));
  }
  // Marking on the hub.
  {
    double cell = std::max(2.5, 0.024 * R);
    std::string t = jitter > 0 ? (rng.integer(0, 1) ? "DN50" : "PN16") : "DN50";
    double w = 6 * cell * t.size() - cell;
    double tx = cx - w * 0.5, ty = cy + 0.24 * R;
    cv.text(tx, ty, t, cell, flat(70));
    // Relies on the hole and bore boxes already being the first two entries.
    boxes.insert(boxes.begin() + 2, Box{static_cast<int>(tx - 5), static_cast<int>(ty - 5),
                                        static_cast<int>(tx + w + 5), static_cast<int>(ty + 7 * cell + 5)});
  }
  return boxes;
}

std::vector<Box> draw_bracket(Canvas& cv, Rng& rng, double jitter) {
  const double W = cv.width(), H = cv.height();
  // The part is laid out in a 400 x 300 frame, and dividing by 420 and 315 leaves a border. At 480
  // x 360, k is about 1.143 and ox about 11.4.
  const double k = std::min(W / 420.0, H / 315.0) * (1 + jitter * rng.uniform(-0.06, 0.02));
  const double ox = (W - 400 * k) * 0.5 + jitter * rng.uniform(-8, 8);
  const double oy = (H - 300 * k) * 0.5 + jitter * rng.uniform(-8, 8);
  auto P = [&](double x, double y) { return Vec2{ox + k * x, oy + k * y}; };
  const double dark = 45;
  const double arm = 140 + jitter * rng.uniform(-15, 15);  // right edge of the upright
  // At jitter 1 this lies between 175 and 200, which keeps the hole and the slot, both centred at
  // 222, inside the foot.
  const double foot = 190 + jitter * rng.uniform(-15, 10);  // top of the foot
  std::vector<Box> boxes;
  // Takes corners in the layout frame, upper left first, and rounds outwards to whole pixels.
  auto box_frame = [&](double x0, double y0, double x1, double y1) {
    Vec2 a = P(x0, y0), b = P(x1, y1);
    return Box{static_cast<int>(std::floor(a.x)), static_cast<int>(std::floor(a.y)),
               static_cast<int>(std::ceil(b.x)), static_cast<int>(std::ceil(b.y))};
  };

  // The L-shaped plate with a chamfered corner and a gusset.
  cv.polygon({P(40, 30), P(arm, 30), P(arm, foot), P(340, foot), P(360, foot + 20), P(360, 250), P(40, 250)},
             sloped(180, -0.06, -0.08, ox + 200 * k, oy + 150 * k));
  cv.polygon({P(arm, foot - 70), P(arm, foot), P(arm + 70, foot)}, flat(215));
  // Section hatching on the upright.
  {
    Vec2 a = P(52, 120), b = P(arm - 12, foot - 10);
    double pitch = 9 * k;
    cv.fill(a.x, a.y, b.x, b.y,
            [=](double x, double y) {
              // Needed because fill also samples a border around the region, and the stripe test
              // alone has no ends.
              if (x < a.x || x > b.x || y < a.y || y > b.y) return false;
              // x + y is constant along lines rising to the right, so these are 45 degree stripes.
              // The first 0.3 of each period is inked, and the distance across the stripes is
              // pitch / sqrt(2), about 7.3 pixels at k = 1.143.
              double u = (x + y) / pitch;
              return u - std::floor(u) < 0.3;
            },
            flat(130));
    boxes.push_back(box_frame(46, 114, arm - 6, foot - 4));
  }
  // Holes in the upright and the foot, and a slot.
  Vec2 h1 = P(90, 70);
  cv.disc(h1.x, h1.y, 15 * k, flat(dark));
  cv.circle(h1.x, h1.y, 21 * k, 2, flat(120));
  boxes.insert(boxes.begin(), box_around(h1.x, h1.y, 22 * k, 6));
  Vec2 h2 = P(305, 222);
  cv.disc(h2.x, h2.y, 11 * k, flat(dark));
  boxes.push_back(box_around(h2.x, h2.y, 11 * k, 8));
  // A thick line serves as the slot: its round ends reach 10 units further, from 160 to 245,
  // inside the box of 152 to 253.
  cv.line(P(170, 222), P(235, 222), 20 * k, flat(dark));
  boxes.insert(boxes.begin() + 1, box_frame(152, 204, 253, 240));
  // Chamfer call-out.
  cv.arrow(P(385, foot - 20), P(352, foot + 8), 1.8, 7, flat(25));
  cv.text(P(366, foot - 40).x, P(366, foot - 40).y, "C2", 2.6 * k, flat(25));
  boxes.push_back(box_frame(326, foot - 44, 392, 254));
  // Dimension line under the part, with extension lines and its figure.
  const Shade ink = flat(25);
  cv.line(P(40, 256), P(40, 284), 1.6, ink);
  cv.line(P(360, 256), P(360, 284), 1.6, ink);
  // The two arrows point outwards and leave the middle open. The figure matches the plate's width
  // in the layout frame, 360 - 40.
  cv.arrow(P(190, 278), P(41, 278), 1.6, 8, ink);
  cv.arrow(P(210, 278), P(359, 278), 1.6, 8, ink);
  cv.text(P(183, 262).x, P(183, 262).y, "320", 2.2 * k, ink);
  // Part label on the foot.
  cv.text(P(218, foot + 4).x, P(218, foot + 4).y, "BRKT-7", 2.0 * k, flat(70));
  return boxes;
}

std::vector<Box> draw_gear(Canvas& cv, Rng& rng, double jitter) {
  const double W = cv.width(), H = cv.height(), s = std::min(W, H);
  const double cx = W * 0.5 + jitter * rng.uniform(-0.03, 0.03) * W;
  const double cy = H * 0.5 + jitter * rng.uniform(-0.03, 0.03) * H;
  const double scale = 1 + jitter * rng.uniform(-0.06, 0.02);
  const double ro = 0.45 * s * scale, rr = 0.39 * s * scale;
  const int teeth = jitter > 0 ? rng.integer(14, 22) : 18;
  const int windows = jitter > 0 ? rng.integer(4, 6) : 5;
  // Needs the tooth count first, as it shifts the teeth by up to one tooth period.
  const double phase = jitter * rng.uniform(0, 360.0 / teeth);
  const double period = 360.0 / teeth;
  std::vector<Box> boxes;

  // Outline radius at an angle, as a trapezoid per tooth. With 18 teeth and no phase a period is
  // 20 degrees: rising to 3, full height to 9, falling to 12, then root radius to 20. Taking the
  // fraction of u lets any angle in, and a whole number of teeth makes the outline meet itself
  // after a full turn.
  auto radius_at = [=](double deg) {
    double u = (deg - phase) / period;
    u -= std::floor(u);
    double f;
    if (u < 0.15) f = u / 0.15;
    else if (u < 0.45) f = 1;
    else if (u < 0.6) f = 1 - (u - 0.45) / 0.15;
    else f = 0;
    return rr + (ro - rr) * f;
  };
  cv.fill(cx - ro, cy - ro, cx + ro, cy + ro,
          [=](double x, double y) {
            double dx = x - cx, dy = y - cy;
            double r2 = dx * dx + dy * dy;
            // These two tests settle most samples without an arc tangent; only those between root
            // and tip radius need the tooth profile.
            if (r2 > ro * ro) return false;
            if (r2 <= rr * rr) return true;
            double a = std::atan2(dy, dx) * 180.0 / kPi;
            if (a < 0) a += 360;
            double r = radius_at(a);
            return r2 <= r * r;
          },
          sloped(175, -0.07, -0.09, cx, cy));
  // Recessed web between rim and hub, with lightening windows.
  cv.ring(cx, cy, 0.17 * s * scale, 0.33 * s * scale, sloped(145, -0.07, -0.09, cx, cy));
  // The first window is straight below the hub. At distance 0.25 with radius 0.05 the windows stay
  // within the web, which runs from 0.17 to 0.33.
  for (int k = 0; k < windows; ++k) {
    Vec2 p = polar(cx, cy, 0.25 * s * scale, 90 + 360.0 * k / windows);
    cv.disc(p.x, p.y, 0.05 * s * scale, flat(45));
    if (k == 0) boxes.push_back(box_around(p.x, p.y, 0.05 * s * scale, 8));
  }
  // Hub, bore and keyway.
  cv.disc(cx, cy, 0.12 * s * scale, flat(205));
  cv.disc(cx, cy, 0.06 * s * scale, flat(40));
  // Starts inside the bore, whose radius is 0.06, so the two dark areas join, and ends within the
  // hub at 0.12.
  cv.rect(cx + 0.04 * s * scale, cy - 0.015 * s * scale, cx + 0.085 * s * scale, cy + 0.015 * s * scale, flat(40));
  boxes.insert(boxes.begin(), box_around(cx + 0.01 * s * scale, cy, 0.09 * s * scale, 4));
  // Two teeth at the right and a tooth group at the top left.
  {
    Vec2 p = polar(cx, cy, (ro + rr) * 0.5, 0);
    boxes.push_back(box_around(p.x, p.y, 0.07 * s * scale, 4));
    Vec2 q = polar(cx, cy, (ro + rr) * 0.5, 225);
    boxes.push_back(box_around(q.x, q.y, 0.07 * s * scale, 4));
  }
  // Tooth-count marking on the web between two windows.
  {
    std::string t = "Z";
    t += std::to_string(teeth);
    double cell = std::max(2.2, 0.007 * s * scale);
    double w = 6 * cell * t.size() - cell;
    // Half a window step past the first window, so the marking falls between two of them: with
    // five windows at 126 degrees. Half the width and 3.5 of the 7 rows centre it there.
    Vec2 p = polar(cx, cy, 0.25 * s * scale, 90 + 180.0 / windows);
    double tx = p.x - w * 0.5, ty = p.y - 3.5 * cell;
    cv.text(tx, ty, t, cell, flat(215));
    boxes.push_back(Box{static_cast<int>(tx - 5), static_cast<int>(ty - 5), static_cast<int>(tx + w + 5),
                        static_cast<int>(ty + 7 * cell + 5)});
  }
  return boxes;
}

std::vector<Box> draw_board(Canvas& cv, Rng& rng, double jitter) {
  const double W = cv.width(), H = cv.height();
  const double m = 16 + jitter * rng.uniform(0, 8);
  const double x0 = m, y0 = m, x1 = W - m, y1 = H - m;
  // Sizes are given for a shorter side of 400 pixels and scale with it.
  const double k = std::min(W, H) / 400.0;
  std::vector<Box> boxes;
  cv.rect(x0, y0, x1, y1, sloped(115, -0.04, -0.05, W * 0.5, H * 0.5));
  // Mounting holes in the corners.
  const double mh[4][2] = {{x0 + 18 * k, y0 + 18 * k}, {x1 - 18 * k, y0 + 18 * k}, {x0 + 18 * k, y1 - 18 * k},
                           {x1 - 18 * k, y1 - 18 * k}};
  for (const auto& h : mh) {
    cv.disc(h[0], h[1], 10 * k, flat(200));
    cv.disc(h[0], h[1], 5.5 * k, flat(35));
  }
  boxes.push_back(box_around(mh[0][0], mh[0][1], 10 * k, 6));
  // Chips with pins along their long sides.
  auto chip = [&](double cx, double cy, double w, double h, int pins, const std::string& label) {
    double pitch = w / pins;
    for (int i = 0; i < pins; ++i) {
      double px = cx - w * 0.5 + (i + 0.5) * pitch;
      // One bar runs the full height through the chip; the body painted next hides its middle and
      // leaves 6 k showing on each side.
      cv.rect(px - pitch * 0.25, cy - h * 0.5 - 6 * k, px + pitch * 0.25, cy + h * 0.5 + 6 * k, flat(205));
    }
    cv.rect(cx - w * 0.5, cy - h * 0.5, cx + w * 0.5, cy + h * 0.5, flat(35));
    cv.disc(cx - w * 0.5 + 6 * k, cy - h * 0.5 + 6 * k, 2.5 * k, flat(90));
    double cell = 2.2 * k;
    cv.text(cx - w * 0.5, cy - h * 0.5 - 6 * k - 8 * cell, label, cell, flat(220));
    return Box{static_cast<int>(cx - w * 0.5 - 5), static_cast<int>(cy - h * 0.5 - 6 * k - 8 * cell - 4),
               static_cast<int>(cx + w * 0.5 + 5), static_cast<int>(cy + h * 0.5 + 6 * k + 5)};
  };
  double jx = jitter * rng.uniform(-10, 10) * k, jy = jitter * rng.uniform(-10, 10) * k;
  Vec2 u1{W * 0.36 + jx, H * 0.40 + jy};
  Vec2 u2{W * 0.70 - jx, H * 0.62 + jy};
  // Traces first so chips and pads sit on them.
  const Shade copper = flat(165);
  cv.polyline({{u1.x + 20 * k, u1.y + 30 * k}, {u1.x + 20 * k, u2.y}, {u2.x - 50 * k, u2.y}}, 3 * k, copper);
  // Ends at the point where the resistor's left pad is drawn below, so the two positions must
  // change together.
  cv.polyline({{u1.x - 40 * k, u1.y}, {x0 + 40 * k, u1.y}, {x0 + 40 * k, y1 - 60 * k}}, 3 * k, copper);
  cv.polyline({{u2.x, u2.y - 30 * k}, {u2.x, y0 + 70 * k}, {u2.x + 60 * k, y0 + 40 * k}}, 3 * k, copper);
  Box b1 = chip(u1.x, u1.y, 90 * k, 40 * k, 8, "U1");
  Box b2 = chip(u2.x, u2.y, 64 * k, 32 * k, 6, "U2");
  boxes.insert(boxes.begin(), b1);
  boxes.push_back(b2);
  // A resistor with two pads.
  {
    Vec2 r{x0 + 40 * k, y1 - 60 * k};
    cv.disc(r.x, r.y, 6 * k, flat(205));
    cv.disc(r.x, r.y, 2 * k, flat(40));
    cv.disc(r.x + 40 * k, r.y, 6 * k, flat(205));
    cv.disc(r.x + 40 * k, r.y, 2 * k, flat(40));
    cv.rect(r.x + 10 * k, r.y - 5 * k, r.x + 30 * k, r.y + 5 * k, flat(60));
    cv.text(r.x + 8 * k, r.y + 10 * k, "R7", 2.2 * k, flat(220));
    boxes.push_back(Box{static_cast<int>(r.x - 12 * k), static_cast<int>(r.y - 12 * k),
                        static_cast<int>(r.x + 52 * k), static_cast<int>(r.y + 30 * k)});
  }
  // Edge connector: a row of square pads.
  {
    double cy = y1 - 22 * k, cx0 = W * 0.5 - 20 * k;
    for (int i = 0; i < 8; ++i) {
      double px = cx0 + i * 14 * k;
      cv.rect(px - 4.5 * k, cy - 7 * k, px + 4.5 * k, cy + 7 * k, flat(210));
    }
    cv.text(cx0 - 30 * k, cy - 7 * k, "J1", 2.2 * k, flat(220));
    // Goes second, after the first chip; the final order is U1, connector, mounting hole, U2,
    // resistor.
    boxes.insert(boxes.begin() + 1, Box{static_cast<int>(cx0 - 12 * k), static_cast<int>(cy - 14 * k),
                                        static_cast<int>(cx0 + 110 * k), static_cast<int>(cy + 13 * k)});
  }
  return boxes;
}

std::vector<Box> draw_shapes(Canvas& cv, Rng& rng, double /*jitter*/) {
  const double W = cv.width(), H = cv.height();
  const int cols = 3, rows = 3;
  const double cw = W / cols, ch = H / rows;
  std::vector<Box> boxes;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      // The shift of at most 0.08 and radius of at most 0.32 of a cell leave a tenth of it free on
      // each side, so neighbouring shapes never touch.
      double cx = (i + 0.5) * cw + rng.uniform(-0.08, 0.08) * cw;
      double cy = (j + 0.5) * ch + rng.uniform(-0.08, 0.08) * ch;
      double r = std::min(cw, ch) * rng.uniform(0.22, 0.32);
      // Either light or dark, with nothing between 45 and 150, so shapes stand out from a
      // background in between.
      double grey = rng.integer(0, 1) ? rng.uniform(150, 220) : rng.uniform(20, 45);
      Shade sh = sloped(grey, rng.uniform(-0.1, 0.1), rng.uniform(-0.1, 0.1), cx, cy);
      double a = rng.uniform(0, 360);
      int kind = rng.integer(0, 6);
      // Every kind keeps within r of the centre, even the corners of the turned rectangles (about
      // 0.97 r), so the box pushed below holds any of them.
      switch (kind) {
        case 0: cv.disc(cx, cy, r, sh); break;
        case 1: cv.ring(cx, cy, 0.55 * r, r, sh); break;
        case 2: {
          std::vector<Vec2> p;
          for (int q = 0; q < 3; ++q) p.push_back(polar(cx, cy, r, a + 120.0 * q));
          cv.polygon(p, sh);
          break;
        }
        case 3: {
          std::vector<Vec2> p;
          // Alternates between the outer and inner radius every 36 degrees, giving a star with
          // five points.
          for (int q = 0; q < 10; ++q) p.push_back(polar(cx, cy, q % 2 ? 0.45 * r : r, a + 36.0 * q));
          cv.polygon(p, sh);
          break;
        }
        case 4:
          cv.rotated_rect(cx, cy, 1.8 * r, 0.5 * r, a, sh);
          cv.rotated_rect(cx, cy, 0.5 * r, 1.8 * r, a, sh);
          break;
        case 5: cv.rotated_rect(cx, cy, 1.6 * r, 1.1 * r, a, sh); break;
        default: cv.ellipse(cx, cy, r, 0.55 * r, a, sh); break;
      }
      // One shape in three gets a label. The further draws happen only then, so the labels also
      // shift the numbers used by later shapes.
      if (rng.integer(0, 2) == 0) {
        std::string t(1, static_cast<char>('A' + rng.integer(0, 25)));
        t += std::to_string(rng.integer(1, 99));
        cv.text(cx - r, cy + r + 4, t, 2.2, flat(grey > 100 ? 20 : 220));
      }
      // Stored row by row, at index j * 3 + i. The return below counts on this: 4 is the middle
      // shape and 0, 8, 2 and 6 are the corners.
      boxes.push_back(box_around(cx, cy, r, 6));
    }
  }
  // Zig-zag line art across the top.
  std::vector<Vec2> z;
  for (int q = 0; q <= 10; ++q) z.push_back({W * 0.1 + q * W * 0.08, q % 2 ? 10.0 : 22.0});
  cv.polyline(z, 2, flat(20));
  // Keep five of the shapes, spread over the picture.
  return {boxes[4], boxes[0], boxes[8], boxes[2], boxes[6]};
}

std::vector<Box> draw_gravel(Canvas& cv, Rng& rng, double /*jitter*/) {
  const double W = cv.width(), H = cv.height();
  // Lets stones start a little outside the margin, so its edge is covered by cut stones too.
  const double m = cv.margin() + 5;
  // One stone per 60 square pixels of the widened area: a 200 x 200 picture with m = 5 gets 735.
  // Later stones cover earlier ones.
  const int stones = static_cast<int>((W + 2 * m) * (H + 2 * m) / 60);
  for (int i = 0; i < stones; ++i) {
    double cx = rng.uniform(-m, W + m), cy = rng.uniform(-m, H + m);
    double rx = rng.uniform(2, 7), ry = rx * rng.uniform(0.5, 1.0);
    double g = rng.uniform(60, 200);
    cv.ellipse(cx, cy, rx, ry, rng.uniform(0, 180), sloped(g, rng.uniform(-3, 3), rng.uniform(-3, 3), cx, cy));
  }
  std::vector<Box> boxes;
  for (int i = 0; i < 4; ++i) {
    double x = rng.uniform(0.2, 0.8) * W, y = rng.uniform(0.2, 0.8) * H;
    boxes.push_back(box_around(x, y, 24, 0));
  }
  return boxes;
}

namespace {

// The centres are not tied to any drawn item, as the texture is alike all over. They stay in the
// middle 60 percent, so the 48 pixel boxes lie inside the picture once both sides are at least 120
// pixels.
std::vector<Box> texture_boxes(double W, double H, Rng& rng) {
  std::vector<Box> boxes;
  for (int i = 0; i < 4; ++i) {
    double x = rng.uniform(0.2, 0.8) * W, y = rng.uniform(0.2, 0.8) * H;
    boxes.push_back(box_around(x, y, 24, 0));
  }
  return boxes;
}

}  // namespace

std::vector<Box> draw_pebbles(Canvas& cv, Rng& rng, double /*jitter*/) {
  const double W = cv.width(), H = cv.height();
  const double m = cv.margin() + 12;
  const double step = 13;
  // Replaces the canvas background, margin included, so the gaps between pebbles are evenly dark.
  cv.rect(-m, -m, W + m, H + m, flat(35));
  for (double y = -m; y < H + m; y += step) {
    for (double x = -m; x < W + m; x += step) {
      // One pebble per grid cell at a random place in it: this spreads them more evenly than free
      // placement, while neighbours can still overlap.
      const double cx = x + rng.uniform(0, step), cy = y + rng.uniform(0, step);
      const int corners = rng.integer(5, 8);
      const double r = rng.uniform(4.5, 7.5), turn = rng.uniform(0, 6.283185307179586);
      std::vector<Vec2> outline;
      for (int k = 0; k < corners; ++k) {
        // Angles only grow round the centre while the radius varies, so the outline never crosses
        // itself and the even-odd fill leaves no holes.
        const double a = turn + 6.283185307179586 * k / corners, rk = r * rng.uniform(0.75, 1.0);
        outline.push_back({cx + rk * std::cos(a), cy + rk * std::sin(a)});
      }
      cv.polygon(outline, sloped(rng.uniform(70, 215), rng.uniform(-4, 4), rng.uniform(-4, 4), cx, cy));
    }
  }
  return texture_boxes(W, H, rng);
}

std::vector<Box> draw_fibres(Canvas& cv, Rng& rng, double /*jitter*/) {
  const double W = cv.width(), H = cv.height();
  // Fibres reach at most 11 pixels plus half their width from their centre, so 20 extra pixels
  // keep the density even up to the edge of the margin.
  const double m = cv.margin() + 20;
  cv.rect(-m, -m, W + m, H + m, flat(120));
  const int strokes = static_cast<int>((W + 2 * m) * (H + 2 * m) / 90);
  for (int i = 0; i < strokes; ++i) {
    const double cx = rng.uniform(-m, W + m), cy = rng.uniform(-m, H + m);
    // Half a turn covers every direction, since a stroke looks the same from both ends.
    const double a = rng.uniform(0, 3.141592653589793), len = rng.uniform(8, 22);
    const Vec2 p{cx - 0.5 * len * std::cos(a), cy - 0.5 * len * std::sin(a)};
    const Vec2 q{cx + 0.5 * len * std::cos(a), cy + 0.5 * len * std::sin(a)};
    cv.line(p, q, rng.uniform(1.2, 2.4), flat(rng.integer(0, 1) ? rng.uniform(20, 80) : rng.uniform(170, 240)));
  }
  return texture_boxes(W, H, rng);
}

}  // namespace korvane::scenes
