// Small pieces of text the program's messages share.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// A count with its thousands marked: 1234 as "1,234", -4210 as "-4,210".
inline std::string grouped_count(int64_t value) {
  const uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  const std::string digits = std::to_string(magnitude);
  std::string text = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace korvane
