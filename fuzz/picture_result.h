// What a picture reader gives back, as one comparable value for the fuzz
// targets: the picture or nothing, the size it set (-1 when untouched) and
// its reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/types.h"

struct PictureResult {
  std::optional<korvane::GreyImage> image;
  int32_t width = -1;
  int32_t height = -1;
  std::string reason;

  bool operator==(const PictureResult&) const = default;
};
