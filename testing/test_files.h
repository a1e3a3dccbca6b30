// Files for the tests: raw PGM pictures, fresh temporary folders and whole
// files read back as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::test_files {

// Writes a raw PGM file; throws std::runtime_error when it cannot.
void write_pgm_file(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& stem);

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace korvane::test_files
