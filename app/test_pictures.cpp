/*
 * Computes grey test pictures in memory and moves bytes to and from disk, with no state shared
 * between calls except a counter that keeps directory names apart.
 */
#include "app/test_pictures.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace korvane::testing_pictures {

std::vector<uint8_t> shapes_picture(int32_t width, int32_t height, int32_t dx, int32_t dy) {
  std::vector<uint8_t> pixels(std::size_t(width) * std::size_t(height), 40);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Undoing the shift lets the shape bounds stay fixed: with dx = 3, column 17 gives u = 14,
      // the rectangle's left edge. Parts shifted outside the picture are cut off.
      const int32_t u = x - dx;
      const int32_t v = y - dy;
      uint8_t value = 40;
      if (u >= 14 && u < 44 && v >= 14 && v < 44) value = 200;
      const int32_t cu = u - 66;
      const int32_t cv = v - 50;
      if (cu * cu + cv * cv <= 13 * 13) value = 160;
      if (u >= 58 && u < 72 && v >= 12 && v < 24) value = 230;
      pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = value;
    }
  }
  return pixels;
}

void write_pgm_file(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << ' ' << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  // A failed open also ends here, because the writes above do nothing on a failed stream.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string make_temp_dir(const std::string& stem) {
  static std::atomic<int> counter{0};
  const auto dir = std::filesystem::temp_directory_path() /
                   (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A process id can recur, so an earlier run may have left this name behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A missing or empty file inserts nothing, which leaves the text empty.
  text << in.rdbuf();
  return text.str();
}

}  // namespace korvane::testing_pictures
