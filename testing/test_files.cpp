/*
 * Small stream and filesystem helpers; only the folder maker keeps state, a counter shared by the
 * whole process.
 */
#include "testing/test_files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace korvane::test_files {

void write_pgm_file(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << ' ' << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  // A failed open leaves the stream failed, so this check catches it too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string make_temp_dir(const std::string& stem) {
  // With the process id, the counter keeps parallel test processes and repeated calls with one
  // stem apart.
  static std::atomic<int> counter{0};
  const auto dir = std::filesystem::temp_directory_path() /
                   (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids get reused, so an earlier run may have left this folder behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace korvane::test_files
