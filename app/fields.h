// Numbers typed into the control panel's edit fields.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// The leading decimal number of the text (optional blanks and sign, digits
// with an optional decimal separator, a point or a comma, and exponent); 0
// when the text starts with none. "1.5abc" and "1,5" read 1.5. A magnitude
// too large for a double reads as infinity.
double parse_decimal_field(const std::string& text);

// The leading run of digits of a digits-only field; 0 when the text is empty
// or starts with no digit. Values beyond 32 bits saturate at INT32_MAX.
int32_t parse_digits_field(const std::string& text);

// A leading decimal integer: optional blanks and sign, then digits, stopping
// at the first other character; 0 without digits. Saturates at the 32-bit
// limits.
int32_t parse_leading_integer(const std::string& text);

}  // namespace korvane
