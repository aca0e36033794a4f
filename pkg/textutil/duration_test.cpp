/*
 * Checks duration text in both directions against tables of expected results, then feeds formatted
 * text back to the parser. The tables lean on the edges: the largest and smallest int64_t counts,
 * fractions with more digits than 64 bits hold, and texts that the parser must refuse with an
 * exact message.
 */
#include "pkg/textutil/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pelmo::textutil {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is 2^63, one more than kMax, so it exercises the negation in the formatter and the
// total that the parser accepts only after a minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Rows are Go's time.Duration.String results.
TEST(FormatDuration, MatchesGo) {
  // Several rows are about zeros: 2200 us loses the trailing ones and gives "2.2ms", 8 minutes and
  // 1 ns keep the eight in front of the 1, and a whole hour still shows "0m0s".
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-(hours(1) + minutes(2) + milliseconds(3500)), "-1h2m3.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Rows are accepted by Go's time.ParseDuration with these values.
TEST(ParseDuration, AcceptsWhatGoAccepts) {
  // 2^53 + 1 ns cannot be held exactly by a double, so that row fails if the whole part is ever
  // computed in floating point. The rows ending in 808 reach 2^63 and pass only thanks to their
  // minus sign. In the 21-digit fractions the parser keeps 19 digits and skips the rest.
  struct Case {
    std::string in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036s854ms775us808ns", nanoseconds(kMin)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.in);
    // ASSERT leaves the test at the first refused text, so the value is not read from an error
    // result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, ErrorTextsMatchGo) {
  // The overflow rows stop at different checks. 9223372036854775810ns fails while its digits are
  // read, 9223372036854776us when the count is to be multiplied by 1000, and
  // 9223372036854775808ns, exactly 2^63, only at the end for want of a minus sign. The literal
  // with \xff is split in two because a hex escape would otherwise swallow the letters ff after
  // it.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5 s", R"(time: unknown unit " s" in duration "1.5 s")"},
      // Non-ASCII and control bytes are written as \x escapes.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      // Overflow in each place it can happen.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036s854ms775us808ns", R"(time: invalid duration "9223372036s854ms775us808ns")"},
      {"9223372036854ms775808ns", R"(time: invalid duration "9223372036854ms775808ns")"},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseDuration, RoundTripsFormattedText) {
  // 61000000001 ns travels as "1m1.000000001s" and -3723500000000 ns as "-1h2m3.5s", so sums over
  // several units are covered along with single ones such as "999ns".
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1'500'000}, int64_t{61'000'000'001}, int64_t{-3'723'500'000'000},
                     kMax, kMin}) {
    const auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace pelmo::textutil
