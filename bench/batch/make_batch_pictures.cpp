// Writes the pictures of korvane-cli's batch benchmark: one template and
// many test pictures of the flat-shapes scene, each test picture seen
// through a mild warp of its own (a small turn, scale, shift and tilt, with
// a gentle ripple) and light noise.
//
//   make_batch_pictures OUTPUT-FOLDER COUNT [SIZE]
//
// OUTPUT-FOLDER gets template.pgm, tests/NNNNN.pgm, tests.txt (the test
// pictures, one path a line) and boxes.txt (korvane-cli's --box arguments
// around the scene's shapes, one a line). The same arguments always write
// the same bytes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/synthetic_scene.h"
#include "testing/test_files.h"
#include "testing/warp.h"

namespace {

using namespace korvane;

// The warp of test picture i: drawn from its own source, so that every
// picture is the same whatever the number of writers.
synthetic::Warp mild_warp(int index, int size) {
  synthetic::Lcg rng;
  rng.state = 7919u * uint32_t(index) + 17u;
  auto within = [&](double a, double b) { return a + (b - a) * (rng.next() / 32767.0); };
  const double c = size / 2.0;
  synthetic::Warp warp;
  warp.h = synthetic::multiply(
      synthetic::tilt_about(within(-2e-5, 2e-5), within(-2e-5, 2e-5), c, c),
      synthetic::similarity(within(-4, 4), within(0.96, 1.04), c, c, within(-12, 12), within(-12, 12)));
  warp.waves = {{within(-2, 2), within(-2, 2), 3.14159 / size, 3.14159 * 0.7 / size}};
  return warp;
}

GreyImage picture(const synthetic::Warp& warp, int size, uint32_t noise_seed) {
  GreyImage image = synthetic::to_bytes(
      synthetic::render_grey(size, size, [size](double x, double y) { return synthetic::scene_grey(x, y, size); },
                             synthetic::inverse_of(warp), 2));
  synthetic::Lcg noise;
  noise.state = noise_seed;
  synthetic::add_noise(image, noise);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: make_batch_pictures OUTPUT-FOLDER COUNT [SIZE]\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const int count = std::atoi(argv[2]);
  const int size = argc == 4 ? std::atoi(argv[3]) : 512;
  if (count <= 0 || size < 64) {
    std::fprintf(stderr, "make_batch_pictures: COUNT must be at least 1 and SIZE at least 64\n");
    return 2;
  }
  std::filesystem::create_directories(out / "tests");
  test_files::write_pgm_file((out / "template.pgm").string(), picture(synthetic::Warp{}, size, 1), size, size);

  std::vector<std::string> names(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%05d.pgm", i);
    names[std::size_t(i)] = (out / "tests" / name).string();
  }
  const int writers = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < count; i += writers) {
        test_files::write_pgm_file(names[std::size_t(i)], picture(mild_warp(i, size), size, uint32_t(i) + 2u), size,
                                   size);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::ofstream list(out / "tests.txt");
  for (const std::string& name : names) list << name << '\n';
  // Boxes around the rectangle, the ellipse, the ring and the bar, in
  // template pixels of the scene's 512 frame scaled to the picture.
  const double s = size / 512.0;
  auto box = [s](int l, int t, int r, int b) {
    return std::to_string(int(l * s)) + "," + std::to_string(int(t * s)) + "," + std::to_string(int(r * s)) + "," +
           std::to_string(int(b * s));
  };
  std::ofstream boxes(out / "boxes.txt");
  boxes << box(50, 60, 210, 190) << '\n'
        << box(240, 75, 440, 205) << '\n'
        << box(206, 206, 306, 306) << '\n'
        << box(360, 310, 390, 440) << '\n';
  return list && boxes ? 0 : 1;
}
