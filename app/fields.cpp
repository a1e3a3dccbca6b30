#include "app/fields.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace korvane {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accumulates digits from text[i] onward into a magnitude that stops growing
// once it passes limit.
uint64_t read_digits(const std::string& text, std::size_t& i, uint64_t limit, bool& any) {
  uint64_t value = 0;
  any = false;
  while (i < text.size() && is_digit(text[i])) {
    any = true;
    if (value <= limit) value = value * 10 + uint64_t(text[i] - '0');
    ++i;
  }
  return value;
}

// Skips leading blanks and an optional sign from text[i] onward; true for '-'.
bool read_blanks_and_sign(const std::string& text, std::size_t& i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) return text[i++] == '-';
  return false;
}

}  // namespace

double parse_decimal_field(const std::string& text) {
  std::size_t i = 0;
  const bool negative = read_blanks_and_sign(text, i);
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  // The decimal separator may be typed as a point or as a comma.
  std::size_t separator = std::string::npos;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    separator = i++;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  // An exponent counts only when digits follow it.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      i = j;
      while (i < text.size() && is_digit(text[i])) ++i;
    }
  }
  double value = 0.0;
  std::string number = text.substr(start, i - start);
  if (separator != std::string::npos) number[separator - start] = '.';
  const char* first = number.data();
  const char* last = number.data() + number.size();
  const std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: find which from the exponent's
    // sign (a mantissa alone cannot underflow).
    bool tiny = false;
    for (const char* p = first; p < last; ++p) {
      if (*p == 'e' || *p == 'E') tiny = (p + 1 < last && p[1] == '-');
    }
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

int32_t parse_digits_field(const std::string& text) {
  std::size_t i = 0;
  bool any = false;
  const uint64_t limit = uint64_t(std::numeric_limits<int32_t>::max());
  const uint64_t value = read_digits(text, i, limit, any);
  if (!any) return 0;
  return value > limit ? std::numeric_limits<int32_t>::max() : int32_t(value);
}

int32_t parse_leading_integer(const std::string& text) {
  std::size_t i = 0;
  const bool negative = read_blanks_and_sign(text, i);
  bool any = false;
  const uint64_t limit = uint64_t(std::numeric_limits<int32_t>::max()) + 1;
  const uint64_t value = read_digits(text, i, limit, any);
  if (!any) return 0;
  if (negative) return value >= limit ? std::numeric_limits<int32_t>::min() : -int32_t(value);
  return value >= limit ? std::numeric_limits<int32_t>::max() : int32_t(value);
}

}  // namespace korvane
