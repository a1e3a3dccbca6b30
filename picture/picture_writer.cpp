/*
 * Turns a buffer of colour words into a PNG by copying it row by row into a QImage and letting Qt
 * encode that into memory. The finished bytes then go to the atomic file write in one call.
 * Because encoding comes first, a picture that cannot be encoded never reaches the file system.
 */
#include "picture/picture_writer.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cstring>

#include "core/atomic_file.h"

namespace korvane {

bool is_png_name(std::string_view path) {
  constexpr std::string_view kSuffix = ".png";
  if (path.size() < kSuffix.size()) return false;
  const std::string_view end = path.substr(path.size() - kSuffix.size());
  return std::equal(end.begin(), end.end(), kSuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

std::optional<std::string> encode_png(const DisplayBuffer& picture, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) return std::nullopt;
  const size_t row = static_cast<size_t>(width);
  for (int32_t y = 0; y < height; ++y) {
    auto* out = reinterpret_cast<uint32_t*>(image.scanLine(y));
    const size_t first = static_cast<size_t>(y) * row;
    // With 5 words for a 4 x 3 picture, row 1 starts at 4 and takes one word, and row 2 starts at
    // 8 and takes none. Comparing first keeps the unsigned subtraction from wrapping.
    const size_t present = first < picture.size() ? std::min(row, picture.size() - first) : 0;
    for (size_t x = 0; x < present; ++x) out[x] = 0xFF000000u | (picture[first + x] & 0x00FFFFFFu);
    std::fill(out + present, out + row, 0xFF000000u);
  }

  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) return std::nullopt;
  buffer.close();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool write_png(const std::string& path, const DisplayBuffer& picture, int32_t width, int32_t height) {
  const std::optional<std::string> bytes = encode_png(picture, width, height);
  return bytes && write_file_atomically(path, *bytes);
}

}  // namespace korvane
