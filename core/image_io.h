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

// How load_pgm read a file's header, as far as it got: three_lines while
// the header has the three-line form read_pgm reads (see load_pgm); maxval
// the maximum value when it is above 255 (the samples are then scaled from
// it), 0 when the samples are taken as they are.
struct PgmForm {
  bool three_lines = false;
  uint32_t maxval = 0;
};

// Reads a PGM file as real writers write it; what the Load commands use.
// A header in the three-line form read_pgm expects (ignoring lines that hold
// only a comment: the magic alone on the first line, width and height alone
// on the next, the maximum value alone on the next) with a maximum value of
// at most 255, or one that is no number, is the file read_pgm reads
// correctly: it reads exactly as read_pgm reads it, except that a raw
// raster shorter than the picture is refused with the number of pixels
// missing. Any other header is read as the format defines it: whitespace-
// separated magic, width, height and maximum value, '#' comments to the end
// of a line, the raw raster after the one whitespace byte that follows the
// maximum value; the maximum value must lie in 1..65535. In either form a
// maximum value above 255 means 16-bit samples (raw: two bytes each, most
// significant first) scaled from 0..maxval to 0..255, rounding to nearest;
// a sample above maxval (or, plain, below 0) is refused. Everything else
// (sample conversion, '#' in plain sample lines, the bounds and refusals)
// is as in read_pgm. form, when given, tells how the header was read.
std::optional<GreyImage> load_pgm(const std::string& path, int32_t& width, int32_t& height,
                                  std::string* reason = nullptr, PgmForm* form = nullptr);

// load_pgm over bytes in memory, in pieces of chunk bytes (see
// read_pgm_bytes).
std::optional<GreyImage> load_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason = nullptr, size_t chunk = 0, PgmForm* form = nullptr);

// The longest header line the reader takes: one of a megabyte is no picture.
inline constexpr size_t kMaxPgmHeaderLine = 1000 * 1000;

// Peak memory per pixel of loading one picture and running Edge Detect &
// Sample on it (measured at 4096 x 4096: 11.1 B/px of heap on all cores,
// 12.2 on a re-run): the picture, the detector's rasters and scratch and
// the pane. The reader refuses a picture that does not fit.
inline constexpr int64_t kLoadAndDetectBytesPerPixel = 13;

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
