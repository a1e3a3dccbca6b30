// A photograph-like test picture for the edge detector's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/types.h"

namespace korvane::test_pictures {

// A photograph-like picture: smooth shading, a few discs and bars, a fine
// texture in one corner and noise.
inline GreyImage photo_like(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 3.0);
  struct Disc {
    double x, y, r, v;
  };
  std::vector<Disc> discs;
  for (int k = 0; k < 12; ++k)
    discs.push_back({double(rng() % w), double(rng() % h), 3.0 + rng() % 30, double(rng() % 200) - 100});
  GreyImage img(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      double v = 90 + 60 * std::sin(x * 0.021 + y * 0.013) + 0.2 * y;
      for (const Disc& d : discs)
        if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) v += d.v * 0.5;
      if (x < w / 3 && y < h / 3) v += ((x / 2 + y / 3) % 3) * 12;
      v += noise(rng);
      img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return img;
}

}  // namespace korvane::test_pictures
