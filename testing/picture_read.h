// What a picture reader gave, for tests: the picture (nothing when refused),
// the size it reported and its reason. The size starts at kUntouched so a
// test can see that a refusal left it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/types.h"

namespace korvane::test_files {

struct PictureRead {
  static constexpr int32_t kUntouched = -7;
  std::optional<GreyImage> image;
  int32_t width = kUntouched;
  int32_t height = kUntouched;
  std::string reason;
};

// Calls reader(width, height, reason) as the readers take their outputs.
template <class Reader>
PictureRead read_picture_with(Reader&& reader) {
  PictureRead got;
  got.image = reader(got.width, got.height, &got.reason);
  return got;
}

}  // namespace korvane::test_files
