// Readable, stable names for the cases of parameterised tests, for the
// fourth argument of INSTANTIATE_TEST_SUITE_P, so that `ctest -R` can pick
// one case: sigma_1_5, 24x24_sigma_1_5, minus_2147483648. GoogleTest
// accepts only letters, digits and '_' in a name.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::test_names {

// A whole number: 12 -> "12", -5 -> "minus_5".
inline std::string number(int64_t v) {
  return v < 0 ? "minus_" + std::to_string(uint64_t(0) - uint64_t(v)) : std::to_string(v);
}
inline std::string number(int32_t v) { return number(int64_t(v)); }

// A real number in its shortest exact form, the point as '_': 1.5 -> "1_5",
// -0.0 -> "minus_0", 1e9 -> "1e09", 1e-155 -> "1eminus155", and "nan",
// "inf", "minus_inf".
inline std::string number(double v) {
  const std::string sign = std::signbit(v) ? "minus_" : "";
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return sign + "inf";
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v)).ptr;
  std::string out = sign;
  for (const char* c = buffer; c != end; ++c) {
    if (*c == '.') out += '_';
    else if (*c == '-') out += "minus";  // in an exponent
    else if (*c != '+') out += *c;
  }
  return out;
}

// A piece of text with every other character spelt out: "1.5abc" ->
// "1_5abc", "  -2" -> "spacespaceminus2", "" -> "empty".
inline std::string text(std::string_view s) {
  if (s.empty()) return "empty";
  std::string out;
  for (const char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') out += c;
    else if (c == '.') out += '_';
    else if (c == ' ') out += "space";
    else if (c == '-') out += "minus";
    else if (c == '+') out += "plus";
    else if (c == ',') out += "comma";
    else {
      static const char hex[] = "0123456789abcdef";
      out += 'x';
      out += hex[(unsigned char)c >> 4];
      out += hex[(unsigned char)c & 15];
    }
  }
  return out;
}

// A picture size: "24x9".
inline std::string size(int64_t width, int64_t height) { return number(width) + "x" + number(height); }

}  // namespace korvane::test_names
