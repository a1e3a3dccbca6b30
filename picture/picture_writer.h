// Pane pictures written as PNG files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.h"

namespace korvane {

// Whether a chosen file name asks for a PNG file: it ends in ".png", in any
// mix of cases. Every other name is written as BMP.
bool is_png_name(std::string_view path);

// The PNG file of a picture (0x00RRGGBB words, row-major from the top row)
// as 8-bit RGB, held in memory. Words the picture lacks (a buffer shorter
// than width * height) are encoded as black, as in the BMP rows. Nothing
// when the size is not positive, or the picture cannot be held or encoded.
// Needs no display and no application object; safe to call from several
// threads at once.
std::optional<std::string> encode_png(const DisplayBuffer& picture, int32_t width, int32_t height);

// encode_png, then the file written in one piece (write_file_atomically: a
// failed write keeps the file that was there); true when the whole file was
// written.
bool write_png(const std::string& path, const DisplayBuffer& picture, int32_t width, int32_t height);

}  // namespace korvane
