/*
 * Checks both float formats on the same inputs, so that their different switch points to exponent
 * form show side by side.
 */
#include "pkg/textutil/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmo::textutil {
namespace {

TEST(FormatFloat, MatchesGoPercentV) {
  // The forms part at 1e6 and 0.00001, where only the first uses an exponent; from 1e21 up and
  // below 0.000001 both do.
  struct Case {
    double f;
    std::string v;     // fmt.Sprint
    std::string json;  // encoding/json
  } cases[] = {
      {0, "0", "0"},
      {1.5, "1.5", "1.5"},
      {-2.5, "-2.5", "-2.5"},
      {3, "3", "3"},
      {0.1, "0.1", "0.1"},
      {100000, "100000", "100000"},
      {1e6, "1e+06", "1000000"},
      {123456789, "1.23456789e+08", "123456789"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1e-300, "1e-300", "1e-300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f), c.v) << c.v;
    EXPECT_EQ(FormatFloatJSON(c.f), c.json) << c.json;
  }
  // Kept out of the table because its loop also calls FormatFloatJSON, which requires finite
  // input.
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

}  // namespace
}  // namespace pelmo::textutil
