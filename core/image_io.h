// Picture files: PGM in (raw and plain), 24-bit top-down BMP out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/types.h"

namespace korvane {

// Reads a PGM file. On success returns the image and sets width and height.
// On failure returns nothing, leaves width and height alone and, when reason
// is given, stores a sentence the caller can show to the user.
std::optional<GreyImage> read_pgm(const std::string& path, int32_t& width, int32_t& height,
                                  std::string* reason = nullptr);

// The same reader over a file's bytes held in memory (used by the file
// reader itself and by the fuzzer).
std::optional<GreyImage> read_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason = nullptr);

// Bytes per BMP pixel row: 3 * width rounded up to a multiple of 4.
int64_t bmp_stride(int32_t width);

// The BMP pixel rows of a picture: top row first, blue-green-red, padded.
std::vector<uint8_t> bmp_rows(const DisplayBuffer& picture, int32_t width, int32_t height);

// Writes the picture as a 24-bit top-down BMP; true when the whole file was
// written.
bool write_bmp(const std::string& path, const DisplayBuffer& picture, int32_t width, int32_t height);

// The last component of a path, trailing separators ignored.
std::string file_name_of(const std::string& path);

}  // namespace korvane
