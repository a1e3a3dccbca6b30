// Writes picture pairs with known warps for the accuracy benchmark.
//
//   make_accuracy_pairs OUTPUT-FOLDER [--smooth-upscale N]
//
// For every family (identity, translation, similarity, affine, bend,
// perspective, texture (gravel under a similarity), textures (gravel,
// pebbles, fibres) under translations, affine maps, bends and perspective,
// and smooth, edge-poor scenes (a grey colour wheel, radial and angular
// gradients, soft blobs, vignetted shading) and low-contrast part scenes
// under every warp) five scenes are drawn, each with a variant of the test picture: clean, noisy,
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
//
// With --smooth-upscale N only the smooth, edge-poor families are written,
// each scene drawn N times larger in each direction (the same scene at a
// finer resolution: 1600 to 2048 pixels a side for N = 4), its boxes and
// its warp carried into the larger pixels likewise; the noise stays per
// pixel. They try the robust stage on pictures it must reduce.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
const char* const kFamilies[] = {"identity",          "translation",         "similarity",       "affine",
                                 "bend",              "perspective",         "texture",          "texture-translation",
                                 "texture-affine",    "texture-bend",        "texture-perspective",
                                 "smooth-identity",   "smooth-translation",  "smooth-similarity", "smooth-affine",
                                 "smooth-bend",       "smooth-perspective",  "lowcontrast-identity",
                                 "lowcontrast-translation", "lowcontrast-similarity", "lowcontrast-affine",
                                 "lowcontrast-bend",  "lowcontrast-perspective"};
const SceneKind kTextures[] = {
    {"gravel", scenes::draw_gravel}, {"pebbles", scenes::draw_pebbles}, {"fibres", scenes::draw_fibres}};

bool is_texture_family(const std::string& family) { return family.rfind("texture", 0) == 0; }
bool is_smooth_family(const std::string& family) { return family.rfind("smooth-", 0) == 0; }
bool is_low_contrast_family(const std::string& family) { return family.rfind("lowcontrast-", 0) == 0; }

// Smooth, edge-poor scenes: grey levels that vary slowly over the plane,
// with hardly an edge (a wheel's rim, a gradient's seam, a faint mark).
// Each paints every pixel of the canvas, margin included, from a function
// of the position, and returns boxes at arbitrary places, there being no
// distinct features. They are drawn in the coordinates of a canvas
// g_upscale times smaller (pixel centres aligned), so that an upscaled
// canvas shows the same scene.
int g_upscale = 1;

double drawn_width(const Canvas& cv) { return cv.width() / double(g_upscale); }
double drawn_height(const Canvas& cv) { return cv.height() / double(g_upscale); }

void paint(Canvas& cv, const std::function<double(double, double)>& grey) {
  const int m = cv.margin();
  const double n = g_upscale;
  for (int r = -m; r < cv.height() + m; ++r)
    for (int c = -m; c < cv.width() + m; ++c)
      cv.at(c, r) = g_upscale == 1 ? grey(c, r) : grey((c + 0.5) / n - 0.5, (r + 0.5) / n - 0.5);
}

std::vector<Box> smooth_boxes(double W, double H, Rng& rng) {
  std::vector<Box> boxes;
  for (int i = 0; i < 5; ++i) {
    const double x = rng.uniform(0.25, 0.75) * W, y = rng.uniform(0.25, 0.75) * H;
    boxes.push_back(scenes::box_around(x, y, 32, 0));
  }
  return boxes;
}

constexpr double kTurn = 6.283185307179586;

// A colour wheel in grey: the level turns with the angle about the centre
// (two harmonics), fades to a light centre and ends at a soft rim on a
// plain ground.
std::vector<Box> draw_wheel(Canvas& cv, Rng& rng, double) {
  const double W = drawn_width(cv), H = drawn_height(cv);
  const double cx = W * rng.uniform(0.42, 0.58), cy = H * rng.uniform(0.42, 0.58);
  const double R = 0.42 * std::min(W, H), p1 = rng.uniform(0, kTurn), p2 = rng.uniform(0, kTurn);
  const double ground = rng.uniform(60, 90);
  paint(cv, [=](double x, double y) {
    const double dx = x - cx, dy = y - cy, r = std::hypot(dx, dy), a = std::atan2(dy, dx);
    const double hue = 128 + 55 * std::cos(a + p1) + 25 * std::cos(2 * a + p2);
    const double sat = std::min(1.0, r / (0.8 * R));
    const double inside = 1.0 / (1.0 + std::exp((r - R) / 1.5));
    return ground + inside * ((200 - sat * (200 - hue)) - ground);
  });
  return smooth_boxes(W, H, rng);
}

// A radial gradient about an off-centre point, with a faint ring.
std::vector<Box> draw_radial(Canvas& cv, Rng& rng, double) {
  const double W = drawn_width(cv), H = drawn_height(cv);
  const double cx = W * rng.uniform(0.3, 0.7), cy = H * rng.uniform(0.3, 0.7), s = rng.uniform(0.35, 0.5) * W;
  const double ring = rng.uniform(0.15, 0.3) * W;
  paint(cv, [=](double x, double y) {
    const double r = std::hypot(x - cx, y - cy);
    return 50 + 160 * std::exp(-r * r / (2 * s * s)) + 10 * std::exp(-(r - ring) * (r - ring) / 18.0);
  });
  return smooth_boxes(W, H, rng);
}

// An angular (conic) gradient: the level rises with the angle about a point
// and drops back at one seam.
std::vector<Box> draw_conic(Canvas& cv, Rng& rng, double) {
  const double W = drawn_width(cv), H = drawn_height(cv);
  const double cx = W * rng.uniform(0.35, 0.65), cy = H * rng.uniform(0.35, 0.65), a0 = rng.uniform(0, kTurn);
  paint(cv, [=](double x, double y) {
    double a = std::atan2(y - cy, x - cx) - a0;
    a -= kTurn * std::floor(a / kTurn);
    return 60 + 130 * a / kTurn;
  });
  return smooth_boxes(W, H, rng);
}

// Soft blobs of either sign on a gentle slope.
std::vector<Box> draw_soft_blobs(Canvas& cv, Rng& rng, double) {
  const double W = drawn_width(cv), H = drawn_height(cv);
  struct Blob {
    double x, y, s, a;
  };
  std::vector<Blob> blobs;
  const int n = rng.integer(6, 9);
  for (int i = 0; i < n; ++i)
    blobs.push_back({rng.uniform(0.1, 0.9) * W, rng.uniform(0.1, 0.9) * H, rng.uniform(0.06, 0.14) * W,
                     (rng.integer(0, 1) ? 1 : -1) * rng.uniform(35, 70)});
  paint(cv, [=](double x, double y) {
    double v = 115 + 0.04 * (x - W / 2) - 0.03 * (y - H / 2);
    for (const Blob& b : blobs) v += b.a * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * b.s * b.s));
    return v;
  });
  return smooth_boxes(W, H, rng);
}

// Vignetted shading: a lit surface whose light falls off towards the
// corners, with a faint seam and a few faint marks.
std::vector<Box> draw_vignette(Canvas& cv, Rng& rng, double) {
  const double W = drawn_width(cv), H = drawn_height(cv);
  const double lx = W * rng.uniform(0.35, 0.65), ly = H * rng.uniform(0.35, 0.65), f = rng.uniform(0.6, 0.9) * W;
  const double seam = rng.uniform(0.3, 0.7) * H, tilt = rng.uniform(-0.2, 0.2);
  struct Mark {
    double x, y, r;
  };
  std::vector<Mark> marks;
  for (int i = 0; i < 4; ++i) marks.push_back({rng.uniform(0.15, 0.85) * W, rng.uniform(0.15, 0.85) * H, rng.uniform(4, 9)});
  paint(cv, [=](double x, double y) {
    const double r2 = ((x - lx) * (x - lx) + (y - ly) * (y - ly)) / (f * f);
    const double c = 1.0 / (1.0 + r2);
    double v = 40 + 170 * c * c + 0.03 * x;
    const double d = y - seam - tilt * (x - W / 2);
    v -= 12.0 / (1.0 + std::exp(d / 2.0));
    for (const Mark& m : marks) {
      const double q = std::hypot(x - m.x, y - m.y) - m.r;
      v -= 10.0 / (1.0 + std::exp(q / 1.2));
    }
    return v;
  });
  return smooth_boxes(W, H, rng);
}

// The warp family of a family's name: "texture-affine" is warped as "affine".
std::string warp_family(const std::string& family) {
  const size_t dash = family.find('-');
  return dash == std::string::npos ? family : family.substr(dash + 1);
}
const SceneKind kSmooth[] = {{"wheel", draw_wheel},
                             {"radial", draw_radial},
                             {"conic", draw_conic},
                             {"blobs", draw_soft_blobs},
                             {"vignette", draw_vignette}};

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

// A warp of the drawn coordinates carried into pixels n times smaller
// (S(p) = n (p + 0.5) - 0.5): S H S^-1 after the bumps, each bump's centre
// carried by S and its width and offset scaled by n.
Warp upscaled(const Warp& warp, int n) {
  if (n == 1) return warp;
  const double o = 0.5 * (n - 1);
  const synthetic::Homography s = {double(n), 0, o, 0, double(n), o, 0, 0, 1};
  const synthetic::Homography si = {1.0 / n, 0, -o / n, 0, 1.0 / n, -o / n, 0, 0, 1};
  Warp out = warp;
  out.h = synthetic::multiply(s, synthetic::multiply(warp.h, si));
  for (synthetic::Bump& b : out.bumps) {
    b.cx = n * b.cx + o;
    b.cy = n * b.cy + o;
    b.sigma *= n;
    b.dx *= n;
    b.dy *= n;
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "--smooth-upscale") g_upscale = std::atoi(argv[3]);
  if ((argc != 2 && argc != 4) || g_upscale < 1 || g_upscale > 8) {
    std::fprintf(stderr, "usage: make_accuracy_pairs OUTPUT-FOLDER [--smooth-upscale N (1 to 8)]\n");
    return 2;
  }
  const int up = g_upscale;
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
    if (up > 1 && !is_smooth_family(family)) continue;
    for (int k = 0; k < kScenesPerFamily; ++k) {
      Rng rng(1000003ull * static_cast<uint64_t>(f + 1) + 7919ull * static_cast<uint64_t>(k + 1));
      const bool texture = is_texture_family(family);
      const bool identity = warp_family(family) == "identity";
      const SceneKind scene = family == "texture"        ? kTextures[0]
                              : texture                  ? kTextures[k % 3]
                              : is_smooth_family(family) ? kSmooth[(k + f) % 5]
                                                         : kStructured[(k + f) % 5];
      // A resized test would shift the content, so identity keeps its size.
      const std::string variant =
          identity && std::string(kVariants[k]) == "resized" ? "light-noise" : kVariants[k];
      const int dw = 8 * rng.integer(50, 64), dh = 8 * rng.integer(50, 64);
      const int w = up * dw, h = up * dh;

      // Drawn with surroundings so the moved copy shows scene, not smear, at its borders.
      Canvas tpl(w, h, scenes::background_shade(w, h, rng.uniform(70, 95)), 128 * up);
      std::vector<Box> candidates = scene.draw(tpl, rng, 1.0);
      for (Box& b : candidates) b = Box{up * b.left, up * b.top, up * b.right, up * b.bottom};

      Warp warp = upscaled(family_warp(warp_family(family), rng, dw, dh), up);
      int tw = w, th = h;
      if (variant == "resized") {
        tw = w + up * 8 * rng.integer(4, 10);
        th = h - up * 8 * rng.integer(2, 6);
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
      Canvas test = (identity && variant == "clean")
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
      // Low contrast: both pictures keep only a few grey levels of their
      // range about mid-grey, so that at the default threshold they have
      // fewer edge pixels than the samples.
      double tpl_gain = 1.0, tpl_offset = 0.0;
      if (is_low_contrast_family(family)) {
        const double squeeze = rng.uniform(0.12, 0.2);
        tpl_gain = squeeze;
        tpl_offset = 128 * (1 - squeeze);
        offset = offset * squeeze + 128 * (1 - gain * squeeze);
        gain *= squeeze;
      }
      if (noise > 0) test.add_noise(rng, noise);

      char name[64];
      std::snprintf(name, sizeof name, "%s_%02d", family.c_str(), k + 1);
      const std::string tpl_file = std::string(name) + "_template.pgm";
      const std::string test_file = std::string(name) + "_test.pgm";
      if (!scenes::write_pgm((folder / tpl_file).string(), noisy_tpl.bytes(tpl_gain, tpl_offset), w, h) ||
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
