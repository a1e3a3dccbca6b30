// Writes picture pairs with known warps for the accuracy benchmark.
//
//   make_accuracy_pairs OUTPUT-FOLDER
//
// For every family (identity, translation, similarity, affine, bend,
// perspective, texture (gravel under a similarity), and textures (gravel,
// pebbles, fibres) under translations, affine maps, bends and
// perspective) five
// scenes are drawn, each with a variant of the test picture: clean, noisy,
// a gain change, a test picture of a different size (light noise instead
// for identity), noise and gain. Each
// pair gets a line in OUTPUT-FOLDER/manifest.jsonl:
//
//   {"name", "family", "scene", "variant", "template", "test",
//    "template_size": [w, h], "test_size": [w, h],
//    "boxes": [[L, T, R, B], ...]            (template picture pixels),
//    "warp": {"h": [9 numbers, row-major], "bumps": [[cx, cy, sigma, dx, dy], ...]}}
//
// The warp maps template pixels to test pixels as synthetic::Warp::forward
// does (testing/warp.h). The same run always writes the same bytes.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "samples/scene.h"
#include "testing/warp.h"

namespace {

using namespace korvane;
using synthetic::Warp;
using scenes::Box;
using scenes::Canvas;
using scenes::Rng;

using DrawFn = std::vector<Box> (*)(Canvas&, Rng&, double);

struct SceneKind {
  const char* name;
  DrawFn draw;
};

const SceneKind kStructured[] = {
    {"flange", scenes::draw_flange}, {"bracket", scenes::draw_bracket}, {"gear", scenes::draw_gear},
    {"board", scenes::draw_board},   {"shapes", scenes::draw_shapes},
};

// The families from "texture" on show textures (gravel, pebbles, fibres)
// under the warp their name gives after the dash; plain "texture" is a
// similarity.
const char* const kFamilies[] = {"identity",          "translation",         "similarity", "affine",
                                 "bend",              "perspective",         "texture",    "texture-translation",
                                 "texture-affine",    "texture-bend",        "texture-perspective"};
const SceneKind kTextures[] = {
    {"gravel", scenes::draw_gravel}, {"pebbles", scenes::draw_pebbles}, {"fibres", scenes::draw_fibres}};

bool is_texture_family(const std::string& family) { return family.rfind("texture", 0) == 0; }

// The warp family of a family's name: "texture-affine" is warped as "affine".
std::string warp_family(const std::string& family) {
  const size_t dash = family.find('-');
  return dash == std::string::npos ? family : family.substr(dash + 1);
}
const char* const kVariants[] = {"clean", "noise", "gain", "resized", "noise+gain"};
constexpr int kScenesPerFamily = 5;

double sign(Rng& rng) { return rng.integer(0, 1) ? 1.0 : -1.0; }

// The true warp of a family, about the template's centre.
Warp family_warp(const std::string& family, Rng& rng, int w, int h) {
  const double cx = w * 0.5, cy = h * 0.5;
  Warp warp;
  if (family == "identity") return warp;
  if (family == "translation") {
    warp.h = synthetic::translation(sign(rng) * rng.uniform(6, 25), sign(rng) * rng.uniform(6, 20));
  } else if (family == "similarity" || family == "texture") {
    warp.h = synthetic::similarity(sign(rng) * rng.uniform(4, 15), rng.uniform(0.88, 1.1), cx, cy,
                                  rng.uniform(-10, 10), rng.uniform(-10, 10));
  } else if (family == "affine") {
    const double a = sign(rng) * rng.uniform(2, 10) * 3.14159265358979323846 / 180.0;
    const double sx = rng.uniform(0.9, 1.1), sy = rng.uniform(0.9, 1.1), shear = rng.uniform(-0.12, 0.12);
    const double c = std::cos(a), s = std::sin(a);
    // Rotation times [[sx, shear], [0, sy]].
    warp.h = synthetic::affine_about(c * sx, c * shear - s * sy, s * sx, s * shear + c * sy, cx, cy,
                                    rng.uniform(-10, 10), rng.uniform(-10, 10));
  } else if (family == "bend") {
    warp.h = synthetic::similarity(rng.uniform(-5, 5), rng.uniform(0.95, 1.05), cx, cy, rng.uniform(-8, 8),
                                  rng.uniform(-8, 8));
    const int bumps = rng.integer(3, 4);
    for (int k = 0; k < bumps; ++k) {
      const double amp = rng.uniform(4, 8), dir = rng.uniform(0, 2 * 3.14159265358979323846);
      warp.bumps.push_back({rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h, rng.uniform(50, 100),
                            amp * std::cos(dir), amp * std::sin(dir)});
    }
  } else if (family == "perspective") {
    synthetic::Homography tilt = synthetic::tilt_about(sign(rng) * rng.uniform(2e-4, 5e-4),
                                                     sign(rng) * rng.uniform(2e-4, 5e-4), cx, cy);
    warp.h = synthetic::multiply(synthetic::similarity(rng.uniform(-5, 5), rng.uniform(0.95, 1.05), cx, cy,
                                                     rng.uniform(-6, 6), rng.uniform(-6, 6)),
                                tilt);
  }
  return warp;
}

// True when the whole box, carried by the warp, stays inside the test picture.
bool box_visible(const Box& b, const Warp& warp, int w, int h) {
  const double xs[2] = {static_cast<double>(b.left), static_cast<double>(b.right)};
  const double ys[2] = {static_cast<double>(b.top), static_cast<double>(b.bottom)};
  for (double x : xs) {
    for (double y : ys) {
      auto q = warp.forward({x, y});
      if (!q || q->x < 2 || q->y < 2 || q->x > w - 3 || q->y > h - 3) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_accuracy_pairs OUTPUT-FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream manifest(folder / "manifest.jsonl");
  if (!manifest) {
    std::fprintf(stderr, "make_accuracy_pairs: cannot write %s\n", (folder / "manifest.jsonl").c_str());
    return 1;
  }

  int pairs = 0;
  for (int f = 0; f < static_cast<int>(std::size(kFamilies)); ++f) {
    const std::string family = kFamilies[f];
    for (int k = 0; k < kScenesPerFamily; ++k) {
      Rng rng(1000003ull * static_cast<uint64_t>(f + 1) + 7919ull * static_cast<uint64_t>(k + 1));
      const bool texture = is_texture_family(family);
      const SceneKind scene =
          family == "texture" ? kTextures[0] : texture ? kTextures[k % 3] : kStructured[(k + f) % 5];
      // A resized test would shift the content, so identity keeps its size.
      const std::string variant =
          family == "identity" && std::string(kVariants[k]) == "resized" ? "light-noise" : kVariants[k];
      const int w = 8 * rng.integer(50, 64), h = 8 * rng.integer(50, 64);

      // Drawn with surroundings so the moved copy shows scene, not smear, at its borders.
      Canvas tpl(w, h, scenes::background_shade(w, h, rng.uniform(70, 95)), 128);
      std::vector<Box> candidates = scene.draw(tpl, rng, 1.0);

      Warp warp = family_warp(warp_family(family), rng, w, h);
      int tw = w, th = h;
      if (variant == "resized") {
        tw = w + 8 * rng.integer(4, 10);
        th = h - 8 * rng.integer(2, 6);
        warp.h = synthetic::multiply(synthetic::translation((tw - w) * 0.5, (th - h) * 0.5), warp.h);
      }
      std::vector<Box> boxes;
      for (const Box& b : candidates) {
        if (boxes.size() < 5 && b.left >= 0 && b.top >= 0 && b.right < w && b.bottom < h &&
            box_visible(b, warp, tw, th)) {
          boxes.push_back(b);
        }
      }

      Canvas noisy_tpl = tpl;
      noisy_tpl.add_noise(rng, 1.0);
      Canvas test = (family == "identity" && variant == "clean")
                        ? noisy_tpl
                        : scenes::resample(
                              tpl, tw, th,
                              [&warp](double c, double r, double& x, double& y) { return warp.inverse_into(c, r, x, y); },
                              80);
      double gain = 1.0, offset = 0.0, noise = 2.0;
      if (variant == "clean") noise = 0.0;
      if (variant == "noise") noise = 6.0;
      if (variant == "gain") gain = 0.7, offset = 25;
      if (variant == "noise+gain") noise = 4.0, gain = 1.2, offset = -20;
      if (noise > 0) test.add_noise(rng, noise);

      char name[64];
      std::snprintf(name, sizeof name, "%s_%02d", family.c_str(), k + 1);
      const std::string tpl_file = std::string(name) + "_template.pgm";
      const std::string test_file = std::string(name) + "_test.pgm";
      if (!scenes::write_pgm((folder / tpl_file).string(), noisy_tpl.bytes(), w, h) ||
          !scenes::write_pgm((folder / test_file).string(), test.bytes(gain, offset), tw, th)) {
        std::fprintf(stderr, "make_accuracy_pairs: cannot write the pictures of %s\n", name);
        return 1;
      }

      nlohmann::json line;
      line["name"] = name;
      line["family"] = family;
      line["scene"] = scene.name;
      line["variant"] = variant;
      line["template"] = tpl_file;
      line["test"] = test_file;
      line["template_size"] = {w, h};
      line["test_size"] = {tw, th};
      nlohmann::json jb = nlohmann::json::array();
      for (const Box& b : boxes) jb.push_back({b.left, b.top, b.right, b.bottom});
      line["boxes"] = jb;
      nlohmann::json bumps = nlohmann::json::array();
      for (const synthetic::Bump& b : warp.bumps) bumps.push_back({b.cx, b.cy, b.sigma, b.dx, b.dy});
      line["warp"] = {{"h", warp.h}, {"bumps", bumps}};
      manifest << line.dump() << "\n";
      ++pairs;
    }
  }
  manifest.flush();
  if (!manifest) {
    std::fprintf(stderr, "make_accuracy_pairs: cannot write the manifest\n");
    return 1;
  }
  std::printf("wrote %d pairs and %s\n", pairs, (folder / "manifest.jsonl").c_str());
  return 0;
}
