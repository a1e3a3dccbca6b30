/*
 * Checks the parsers for typed numbers against tables of texts, each row pairing a text with the
 * value it must give. Decimal rows go through one parser; every integer row goes through both
 * integer parsers, so their differing treatment of blanks and signs shows side by side.
 * Overflowing decimals have a plain test of their own.
 */
#include "app/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "testing/test_names.h"

namespace korvane {
namespace {

struct DecimalCase {
  std::string text;
  double expected;
};

class DecimalField : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalField, ReadsTheLeadingNumber) {
  // The comparison is exact, which works because every expected value in the table is exactly
  // representable in binary. It treats -0.0 and 0.0 as equal, so the sign of a zero is not
  // checked.
  EXPECT_EQ(parse_decimal_field(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// An exponent without digits is dropped, so "1e+x" gives 1, and a second separator ends the
// number: "1,5.2" gives 1.5 and "1,,5" gives 1. The texts themselves cannot be test names, since
// GoogleTest wants letters and digits.
INSTANTIATE_TEST_SUITE_P(Sigma, DecimalField,
                         ::testing::Values(DecimalCase{"1.5", 1.5}, DecimalCase{"1.5abc", 1.5},
                                           DecimalCase{"  2.25", 2.25}, DecimalCase{"+3", 3.0},
                                           DecimalCase{"-1.5", -1.5}, DecimalCase{".5", 0.5},
                                           DecimalCase{"2.", 2.0}, DecimalCase{"1e1", 10.0},
                                           DecimalCase{"1e", 1.0}, DecimalCase{"1e+x", 1.0},
                                           DecimalCase{"2.5E-1z", 0.25}, DecimalCase{"", 0.0},
                                           DecimalCase{"abc", 0.0}, DecimalCase{".", 0.0},
                                           DecimalCase{"-", 0.0}, DecimalCase{"nan", 0.0},
                                           DecimalCase{"inf", 0.0}, DecimalCase{"1,5", 1.5},
                                           DecimalCase{"1,5.2", 1.5}, DecimalCase{",25", 0.25},
                                           DecimalCase{"2,5e1", 25.0}, DecimalCase{"1,,5", 1.0},
                                           DecimalCase{"1e-400", 0.0}),
                         [](const auto& info) { return test_names::text(info.param.text); });

TEST(DecimalField, HugeValuesReadAsInfinity) {
  EXPECT_EQ(parse_decimal_field("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal_field("-1e400"), -std::numeric_limits<double>::infinity());
  // Overflow must also be caught without an exponent: 400 nines lie far above the largest double,
  // about 1.8e308.
  EXPECT_EQ(parse_decimal_field(std::string(400, '9')), std::numeric_limits<double>::infinity());
}

struct IntegerCase {
  std::string text;
  int32_t digits;   // parse_digits_field
  int32_t leading;  // parse_leading_integer
};

class IntegerFields : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerFields, ReadTheLeadingInteger) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(parse_digits_field(c.text), c.digits) << '"' << c.text << '"';
  EXPECT_EQ(parse_leading_integer(c.text), c.leading) << '"' << c.text << '"';
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// The limits are tested on both sides, by one. The 32-digit rows exceed even 64 bits, so widening
// the accumulator alone would not pass them.
INSTANTIATE_TEST_SUITE_P(
    Integers, IntegerFields,
    ::testing::Values(IntegerCase{"12", 12, 12}, IntegerCase{"0012", 12, 12}, IntegerCase{"000", 0, 0},
                      IntegerCase{"", 0, 0}, IntegerCase{"abc", 0, 0}, IntegerCase{"8abc", 8, 8},
                      IntegerCase{"  8", 0, 8}, IntegerCase{"-5", 0, -5}, IntegerCase{"+7x", 0, 7},
                      IntegerCase{"2.5", 2, 2}, IntegerCase{"2147483647", kMax, kMax},
                      IntegerCase{"2147483648", kMax, kMax}, IntegerCase{"-2147483648", 0, kMin},
                      IntegerCase{"-2147483649", 0, kMin},
                      IntegerCase{"99999999999999999999999999999999", kMax, kMax},
                      IntegerCase{"-99999999999999999999999999999999", 0, kMin}),
    [](const auto& info) { return test_names::text(info.param.text); });

}  // namespace
}  // namespace korvane
