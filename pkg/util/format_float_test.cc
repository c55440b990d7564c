/*
 * Checks the text from FormatFloat and the digits from ShortestDigits. A table runs double values
 * through the three notations, with signed zero, values that are not finite and both ends of the
 * double range among them. The float cases show that the argument's type decides which digits are
 * the shortest.
 */
#include "pkg/util/format_float.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace vornal::util {
namespace {

TEST(FormatFloatTest, Double) {
  struct Case {
    double value;
    char format;
    const char* want;
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // The 'g' rows sit on both sides of each limit: 0.0001 has exponent -4 and stays positional,
  // 0.00001 does not.
  const Case cases[] = {
      {0.5, 'g', "0.5"},
      {123456, 'g', "123456"},
      {1000000, 'g', "1e+06"},
      {0.00001, 'g', "1e-05"},
      {0.0001, 'g', "0.0001"},
      {1234567, 'g', "1.234567e+06"},
      {0, 'g', "0"},
      {-0.0, 'g', "-0"},
      {1e100, 'g', "1e+100"},
      {0.25, 'g', "0.25"},
      {kNaN, 'g', "NaN"},
      {kInf, 'g', "+Inf"},
      {-kInf, 'g', "-Inf"},
      {0.1, 'f', "0.1"},
      {1e20, 'f', "100000000000000000000"},
      {123456789012345678901.0, 'f', "123456789012345680000"},
      {1e-7, 'f', "0.0000001"},
      {-2.5, 'f', "-2.5"},
      {1e-7, 'e', "1e-07"},
      {1.5e21, 'e', "1.5e+21"},
      {0, 'e', "0e+00"},
      {5e-324, 'e', "5e-324"},
      {1.7976931348623157e308, 'e', "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.value, c.format), c.want);
  }
}

TEST(FormatFloatTest, FloatUsesItsOwnShortestDigits) {
  EXPECT_EQ(FormatFloat(0.1f, 'f'), "0.1");
  // Widening keeps the exact value, but doubles lie closer together, so more digits are needed to
  // tell it from its neighbours.
  EXPECT_EQ(FormatFloat(static_cast<double>(0.1f), 'f'), "0.10000000149011612");
  EXPECT_EQ(FormatFloat(40.5f, 'f'), "40.5");
  EXPECT_EQ(FormatFloat(16777216.0f, 'f'), "16777216");
  EXPECT_EQ(FormatFloat(3.4028235e38f, 'e'), "3.4028235e+38");
}

TEST(FormatFloatTest, ShortestDigits) {
  const ShortestDecimal d = ShortestDigits(-123.45);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.digits, "12345");
  // 0.12345 × 10^3 is 123.45; the sign is held apart from the digits.
  EXPECT_EQ(d.point, 3);
  EXPECT_EQ(ShortestDigits(0.0).digits, "");
}

}  // namespace
}  // namespace vornal::util
