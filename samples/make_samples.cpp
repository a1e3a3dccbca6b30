// Writes the sample picture pairs: for each part a template picture, a test
// copy that is moved, turned, scaled, gently bent and noisy, and a list of
// suggested feature boxes in template pixels.
//
//   make_samples [output-folder]      (default: the current folder)
//
// Every run writes the same bytes: fixed seeds and our own random source.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "samples/scene.h"
#include "testing/warp.h"

namespace {

using namespace korvane;
using scenes::Box;
using scenes::Canvas;

struct Pair {
  const char* name;
  int width;
  int height;
  std::vector<Box> (*draw)(Canvas&, scenes::Rng&, double);
  uint64_t seed;
  // Test copy: turn (degrees), scale, shift, bumps of the bend.
  double angle;
  double scale;
  double tx;
  double ty;
  std::vector<synthetic::Bump> bumps;  // centres as fractions of the picture
  double noise;
  const char* description;
};

bool write_pair(const std::string& folder, const Pair& pair) {
  scenes::Rng rng(pair.seed);
  // Drawn with surroundings so the moved copy shows scene, not smear, at its borders.
  Canvas tpl(pair.width, pair.height, scenes::background_shade(pair.width, pair.height, 80), 96);
  std::vector<Box> boxes = pair.draw(tpl, rng, 0.0);
  if (boxes.size() > 5) boxes.resize(5);

  synthetic::Warp warp;
  warp.h = synthetic::similarity(pair.angle, pair.scale, pair.width * 0.5, pair.height * 0.5, pair.tx, pair.ty);
  for (synthetic::Bump b : pair.bumps) {
    b.cx *= pair.width;
    b.cy *= pair.height;
    warp.bumps.push_back(b);
  }
  Canvas test = scenes::resample(
      tpl, pair.width, pair.height,
      [&warp](double c, double r, double& x, double& y) { return warp.inverse_into(c, r, x, y); },
      80);
  Canvas noisy_tpl = tpl;
  noisy_tpl.add_noise(rng, 1.0);
  test.add_noise(rng, pair.noise);

  const std::string base = folder + "/" + pair.name;
  if (!scenes::write_pgm(base + "_template.pgm", noisy_tpl.bytes(), pair.width, pair.height) ||
      !scenes::write_pgm(base + "_test.pgm", test.bytes(), pair.width, pair.height)) {
    std::fprintf(stderr, "make_samples: cannot write %s pictures\n", base.c_str());
    return false;
  }
  std::ofstream f(base + ".boxes");
  f << "# " << pair.description << "\n# left,top,right,bottom in template pixels\n";
  for (const Box& b : boxes) f << b.left << "," << b.top << "," << b.right << "," << b.bottom << "\n";
  if (!f) {
    std::fprintf(stderr, "make_samples: cannot write %s.boxes\n", base.c_str());
    return false;
  }
  std::printf("%s: %dx%d, %zu boxes\n", pair.name, pair.width, pair.height, boxes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::vector<Pair> pairs = {
      {"flange", 448, 336, scenes::draw_flange, 11, 8.0, 0.94, 10, -7,
       {{0.3, 0.3, 70, 3.5, -2.5}, {0.7, 0.65, 80, -3.0, 3.0}, {0.5, 0.9, 60, 2.0, -3.0}}, 3.0,
       "flange: counterbored bolt hole, bore with keyway, hub marking, rim notch, opposite bolt hole"},
      {"bracket", 480, 360, scenes::draw_bracket, 22, -6.0, 0.96, -6, -4,
       {{0.25, 0.4, 90, -3.0, 3.0}, {0.75, 0.7, 70, 3.0, 2.5}}, 3.0,
       "bracket: upper hole with spot face, slot, hatched section, foot hole, chamfer call-out"},
      {"gear", 420, 360, scenes::draw_gear, 33, 14.0, 0.92, 6, 5,
       {{0.35, 0.5, 80, 3.0, 3.0}, {0.65, 0.35, 70, -2.5, 3.5}}, 3.0,
       "gear: bore with keyway, lightening window, teeth at the right, teeth at the upper left, tooth-count marking"},
  };
  bool ok = true;
  for (const Pair& p : pairs) ok = write_pair(folder, p) && ok;
  return ok ? 0 : 1;
}
