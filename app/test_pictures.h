// Small generated pictures for the workbench and korvane-cli tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::testing_pictures {

// A dark picture with a bright rectangle, a disc and a small square, all
// moved by (dx, dy): crisp edges that map well from one picture to another.
std::vector<uint8_t> shapes_picture(int32_t width, int32_t height, int32_t dx, int32_t dy);

// Writes a raw PGM file; throws std::runtime_error when it cannot.
void write_pgm_file(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& stem);

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace korvane::testing_pictures
