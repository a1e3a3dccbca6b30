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

// Writes the bytes to the file at path, creating it or replacing its
// content; true when every byte was written.
bool write_picture_file(const std::string& path, std::string_view bytes);

// encode_png, then write_picture_file; true when the whole file was
// written.
bool write_png(const std::string& path, const DisplayBuffer& picture, int32_t width, int32_t height);

}  // namespace korvane
