// Picture files: PGM in (raw and plain), 24-bit top-down BMP out.
#pragma once

#include <cstddef>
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
// Only what the picture needs is read: the header a line at a time, then
// the raw raster straight into the image, or the plain samples a token at a
// time; a raw file is not read past its raster, a plain one not past the
// line that completes the picture. The memory used is the picture's plus a
// small buffer, whatever follows in the file.
//
// Refused: a file that cannot be opened or read, one that ends before its
// size line, a header line (or a comment line before the raster or the
// samples) longer than kMaxPgmHeaderLine, a width or height of 0 or less, a
// pixel count beyond INT32_MAX, a picture whose loading and edge detection
// would need more than the available memory (kLoadAndDetectBytesPerPixel a
// pixel against available_memory()), an allocation that fails, and a plain
// file whose line that completes the picture runs on for more than
// kMaxPgmHeaderLine bytes (a '#' on it would still drop its samples).
std::optional<GreyImage> read_pgm(const std::string& path, int32_t& width, int32_t& height,
                                  std::string* reason = nullptr);

// The same reader over a file's bytes held in memory, handed to the parser
// chunk bytes at a time as the file reader's reads are (0: the file
// reader's buffer size); the result does not depend on chunk. Used by the
// tests and the fuzzer.
std::optional<GreyImage> read_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason = nullptr, size_t chunk = 0);

// The longest header line the reader takes: one of a megabyte is no picture.
inline constexpr size_t kMaxPgmHeaderLine = 1000 * 1000;

// Peak memory per pixel of loading one picture and running Edge Detect &
// Sample on it (measured at 4096 x 4096): the picture, the detector's
// working copy and rasters and the pane pictures. The reader refuses a
// picture that does not fit.
inline constexpr int64_t kLoadAndDetectBytesPerPixel = 33;

// Bytes per BMP pixel row: 3 * width rounded up to a multiple of 4.
int64_t bmp_stride(int32_t width);

// The BMP pixel rows of a picture: top row first, blue-green-red, padded.
// Words the picture lacks (a buffer shorter than width * height) are written
// as black; a width or height of 0 or less gives no rows.
std::vector<uint8_t> bmp_rows(const DisplayBuffer& picture, int32_t width, int32_t height);

// Writes the picture as a 24-bit top-down BMP; true when the whole file was
// written. The file is replaced in one piece (write_file_atomically): a
// failed save leaves an existing file as it was.
bool write_bmp(const std::string& path, const DisplayBuffer& picture, int32_t width, int32_t height);

// The last component of a path, trailing separators ignored.
std::string file_name_of(const std::string& path);

}  // namespace korvane
