// Synthetic pictures for the tests, the benchmarks and the generators: drawn
// scenes rendered through a known warp (testing/warp.h), the edge rasters of
// such a rendering, and a small deterministic random source. Not part of the
// program.
//
// A scene is a grey level at every scene position. The renderer shows it as
// a test picture: test pixel (x, y) takes the scene at inverse(x, y),
// optionally supersampled, so the truth of every pixel is known.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"
#include "testing/warp.h"

namespace korvane::synthetic {

// A 15-bit linear congruential source for the tests' own draws.
struct Lcg {
  uint32_t state = 1;
  int32_t next() {
    state = state * 1103515245u + 12345u;
    return int32_t((state >> 16) & 0x7FFF);
  }
  int32_t uniform(int32_t a, int32_t b) { return a + int32_t(next() * (1.0 / 32767.0) * (b - a)); }
};

// Grey level of a scene at scene position (x, y).
using Scene = std::function<double(double x, double y)>;

// Test position (x, y) -> scene position (u, v).
using InverseMap = std::function<void(double x, double y, double& u, double& v)>;

// Where inverse_of(warp) sends test positions that have no scene position:
// far outside every scene, so they show its ground.
inline constexpr double kNowhere = -1e9;

// The warp's inverse as the renderer's map.
InverseMap inverse_of(const Warp& warp);

// The flat-shapes scene of a size x size frame (designed for 512): a
// rectangle, an ellipse, a triangle, a quadrilateral with a bar inside, a
// ring and a disc on a dark ground.
double scene_grey(double x, double y, double size);

// The line drawing of a 720 x 560 frame: ellipses, a slotted bar and a
// triangle on a mid-grey ground (whole grey levels).
double drawing_grey(double x, double y);

// Three blocks on a dark ground for small pictures: a bright square at
// [14, 44) x [14, 44), a disc of radius 13 at (66, 50) and a small
// rectangle at [58, 72) x [12, 24) (whole grey levels).
double blocks_grey(double x, double y);

// A pebble texture that fills the plane: cells of about `cell` px, each a
// flat stone of its own grey level (48..207) around a feature point placed
// by a hash of the cell, with dark seams about 2 px wide where two stones
// meet. Deterministic, without a ground: every position shows some stone.
double pebbles_grey(double x, double y, double cell = 14.0);

// The scene as seen through the warp: test pixel (x, y) shows the mean of
// the scene at inverse(x + i / n, y + j / n) for the n x n offsets i, j
// centred on the pixel (n = supersampling, 1 = the pixel's own position);
// row-major grey levels.
std::vector<double> render_grey(int32_t width, int32_t height, const Scene& scene, const InverseMap& inverse,
                                int supersampling);

// The flat-shapes scene of the given size, 3 x 3 supersampled.
std::vector<double> render_grey(int32_t width, int32_t height, double scene_size, const InverseMap& inverse);

// Grey levels as an 8-bit picture: rounded to the nearest level, clamped to 0..255.
GreyImage to_bytes(const std::vector<double>& grey);

// Adds to every pixel, in row-major order, a level in -4..3 taken from the
// top three bits of one draw; clamps to 0..255.
void add_noise(GreyImage& image, Lcg& rng);

// An edge picture with its gradients, as the robust stage reads them.
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> edges;
  std::vector<int16_t> dx;
  std::vector<int16_t> dy;
  EdgeRasters rasters() const { return {edges.data(), dx.data(), dy.data(), width, height}; }
  int64_t edge_count() const {
    int64_t c = 0;
    for (uint8_t e : edges) c += e ? 1 : 0;
    return c;
  }
};

// Grey levels through a binomial blur, central differences (like the
// detector's: not halved) and non-maximum suppression.
Picture edge_picture(std::vector<double> grey, int32_t width, int32_t height);

// The flat-shapes scene through the warp (render_grey), as an edge picture.
Picture render(int32_t width, int32_t height, double scene_size, const InverseMap& inverse);

// n edge pixels drawn without replacement, in draw order.
PointList sample_edges(const Picture& pic, int n, Lcg& rng);

// The blocks scene moved by whole pixels (dx, dy), one sample per pixel:
// crisp edges that map well from one picture to another.
GreyImage shapes_picture(int32_t width, int32_t height, int32_t dx, int32_t dy);

// A smooth bend on top of a small shift (for 256 x 256 frames), and its
// inverse by fixed-point iteration.
inline void bend_warp(double x, double y, double& X, double& Y) {
  X = x + 5 + 3.5 * std::sin(y / 256.0 * 3.14159);
  Y = y - 3 + 3.0 * std::sin(x / 256.0 * 3.14159 * 1.5);
}
inline void bend_inverse(double X, double Y, double& x, double& y) {
  x = X;
  y = Y;
  for (int i = 0; i < 30; ++i) {
    double fx, fy;
    bend_warp(x, y, fx, fy);
    x -= fx - X;
    y -= fy - Y;
  }
}

}  // namespace korvane::synthetic
