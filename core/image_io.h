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
//
// The file is read line by line (a line ends at a line feed, which is not
// part of it). Any line containing '#' is skipped and not counted. Counted
// line 0 holds the magic, line 1 the width and height, line 2 the (unused)
// maximum value. Magic "P5": width * height raw bytes follow the line feed
// of the maximum-value line. Any other magic: every token of counted lines 3
// onward is one sample, stored as its low 8 bits. Tokens are separated by
// space, tab, carriage return and line feed. Pixels no byte or sample
// reaches are 0; extra samples are ignored.
//
// Refused: a file that cannot be opened or read, one that ends before its
// size line, a width or height of 0 or less, a pixel count beyond
// INT32_MAX, a picture whose working memory exceeds picture_memory_limit(),
// and an allocation that fails.
std::optional<GreyImage> read_pgm(const std::string& path, int32_t& width, int32_t& height,
                                  std::string* reason = nullptr);

// The same reader over a file's bytes held in memory (used by the file
// reader itself and by the fuzzer).
std::optional<GreyImage> read_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason = nullptr);

// Working memory a loaded picture costs per pixel: the edge detector's
// rasters and the pane pictures together.
inline constexpr int64_t kWorkingBytesPerPixel = 30;

// The working-memory budget the reader checks a declared picture size
// against before allocating (kWorkingBytesPerPixel * pixels must not exceed
// it). 0 (the default) means the machine's physical memory; a positive value
// replaces it (the fuzzer and the tests use this).
void set_picture_memory_limit(int64_t bytes);
int64_t picture_memory_limit();

// Bytes per BMP pixel row: 3 * width rounded up to a multiple of 4.
int64_t bmp_stride(int32_t width);

// The BMP pixel rows of a picture: top row first, blue-green-red, padded.
// Words the picture lacks (a buffer shorter than width * height) are written
// as black; a width or height of 0 or less gives no rows.
std::vector<uint8_t> bmp_rows(const DisplayBuffer& picture, int32_t width, int32_t height);

// Writes the picture as a 24-bit top-down BMP; true when the whole file was
// written.
bool write_bmp(const std::string& path, const DisplayBuffer& picture, int32_t width, int32_t height);

// The last component of a path, trailing separators ignored.
std::string file_name_of(const std::string& path);

}  // namespace korvane
