/*
 * Checks the RFC 3339 formatters and parsers against fixed texts and instants, most of them built
 * with At around one reference second. Formatting is tested in UTC, at fixed offsets and in a
 * local zone set through TZ; parsing is tested for accepted forms, exact error texts and round
 * trips. The LocalZone fixture changes the process environment and restores it afterwards, while
 * the other tests pass explicit zones and do not depend on it.
 */
#include "pkg/textutil/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace pelmo::textutil {
namespace {

using namespace std::chrono;

// The sum is taken in nanoseconds and then cast to the clock's own unit. nanos may be negative:
// At(0, -500000000) is half a second before 1970.
TimePoint At(int64_t unix_seconds, int64_t nanos = 0) {
  return TimePoint(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

constexpr int64_t kRef = 1136214245;  // 2006-01-02T15:04:05Z

// Each instant is written in both forms, which shows that the plain form drops the fraction
// without rounding: .123456789 still ends in :05. The 100 ns case guards the leading zeros of the
// fraction, and the last one a leap day.
TEST(FormatRFC3339, UtcAndNanoTrimming) {
  struct Case {
    TimePoint t;
    std::string plain;
    std::string nano;
  } cases[] = {
      {At(kRef), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {At(kRef, 123456789), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {At(kRef, 120000000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z"},
      {At(kRef, 100), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.0000001Z"},
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // Before 1970 the second is floored, not truncated toward zero.
      {At(0, -500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // utc is passed as true, so the machine's own zone cannot change the result.
    EXPECT_EQ(FormatRFC3339(c.t, true), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t, true), c.nano);
  }
}

TEST(FormatRFC3339, FixedOffsets) {
  // 5000 ns is there to show in the nanosecond form as ".000005" and to be left out of the plain
  // one.
  const TimePoint t = At(kRef, 5000);
  EXPECT_EQ(FormatRFC3339InZone(t, -hours(7)), "2006-01-02T08:04:05-07:00");
  // Nine hours past 15:04 crosses midnight, so the date has to move along with the clock.
  EXPECT_EQ(FormatRFC3339InZone(t, hours(9)), "2006-01-03T00:04:05+09:00");
  EXPECT_EQ(FormatRFC3339NanoInZone(t, -(hours(3) + minutes(30))), "2006-01-02T11:34:05.000005-03:30");
  EXPECT_EQ(FormatRFC3339InZone(t, seconds(0)), "2006-01-02T15:04:05Z");
  // Seconds of an offset (old local mean times) are not written.
  EXPECT_EQ(FormatRFC3339InZone(t, seconds(-(17 * 60 + 30))), "2006-01-02T14:46:35-00:17");
}

// The local zone comes from TZ; a POSIX TZ of "PLM-05:30" is UTC+05:30.
class LocalZone : public ::testing::Test {
 protected:
  // Keeps the old TZ as a copy, because the pointer from getenv may not outlive the setenv that
  // follows. tzset makes the C library take up the new value.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "PLM-05:30", 1);
    tzset();
  }
  // Runs after a failed assertion as well, so later tests see the original zone.
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Tells an unset TZ from an empty one, since the two are restored differently.
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalZone, LocalFormsCarryTheOffset) {
  EXPECT_EQ(FormatRFC3339(At(kRef, 250000000)), "2006-01-02T20:34:05+05:30");
  EXPECT_EQ(FormatRFC3339Nano(At(kRef, 250000000)), "2006-01-02T20:34:05.25+05:30");
  EXPECT_EQ(LocalOffset(At(kRef)), hours(5) + minutes(30));
  // Switches the zone in the middle of the test; TearDown still puts back the value saved in
  // SetUp.
  setenv("TZ", "UTC0", 1);
  tzset();
  // A zero local offset is written as Z, as Go does.
  EXPECT_EQ(FormatRFC3339(At(kRef)), "2006-01-02T15:04:05Z");
}

// An offset is taken off to reach UTC, so +07:00 yields an instant seven hours before kRef and
// -03:30 one three and a half hours after it.
TEST(ParseRFC3339, AcceptsOffsetsAndFractions) {
  struct Case {
    std::string in;
    TimePoint want;
  } cases[] = {
      {"2006-01-02T15:04:05Z", At(kRef)},
      {"2006-01-02T15:04:05+07:00", At(kRef - 7 * 3600)},
      {"2006-01-02T15:04:05-03:30", At(kRef + 3 * 3600 + 1800)},
      {"2006-01-02T15:04:05.5Z", At(kRef, 500000000)},
      {"2006-01-02T15:04:05,25Z", At(kRef, 250000000)},
      {"2006-01-02T15:04:05.999999999-07:00", At(kRef + 7 * 3600, 999999999)},
      // Digits past the ninth are dropped, not rounded.
      {"2006-01-02T15:04:05.1234567899Z", At(kRef, 123456789)},
      {"1969-12-31T23:59:59.5Z", At(0, -500000000)},
      {"2000-02-29T00:00:00Z", At(951782400)},
  };
  for (const auto& c : cases) {
    const auto got = ParseRFC3339(c.in);
    // Stops the test before *got is read on a failed parse. The message, with its call to error(),
    // is built only when the check fails.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Texts are compared whole, because the quoted remainder shows where parsing stopped: a missing
// zone leaves "", and a space in place of "T" leaves " 15:04:05Z".
TEST(ParseRFC3339, ErrorsReadLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      // Go's zero time lies outside what a nanosecond clock can hold.
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": outside the representable range)"},
  };
  for (const auto& c : cases) {
    const auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseRFC3339, RoundTripsNanoForm) {
  // The instants cover the smallest and largest fractions, a date before 1970 and one in 2100.
  for (const TimePoint t : {At(kRef, 1), At(kRef, 999999999), At(-86400 * 365, 40), At(4102444800, 5)}) {
    const auto utc = ParseRFC3339(FormatRFC3339Nano(t, true));
    ASSERT_TRUE(utc.has_value());
    EXPECT_EQ(*utc, t);
    // An offset of whole minutes is needed here; seconds in it would be missing from the text and
    // the instant would come back shifted.
    const auto zoned = ParseRFC3339(FormatRFC3339NanoInZone(t, -(hours(9) + minutes(45))));
    ASSERT_TRUE(zoned.has_value());
    EXPECT_EQ(*zoned, t);
  }
}

// Go's zero time is outside what the clock holds: without the mapping a
// file written by Go would not load, and a zero time would be written as a
// date in 1970 that Go reads as a real time.
TEST(RFC3339OrZero, MapsGoZeroTimeBothWays) {
  EXPECT_EQ(FormatRFC3339NanoOrZero(TimePoint{}, true), "0001-01-01T00:00:00Z");
  // The local form gives the same text, so the mapping does not depend on the zone.
  EXPECT_EQ(FormatRFC3339NanoOrZero(TimePoint{}, false), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339NanoOrZero(At(kRef, 5), true), FormatRFC3339Nano(At(kRef, 5), true));

  const auto zero = ParseRFC3339OrZero("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, TimePoint{});
  // Other instants pass through to the ordinary formatter and parser unchanged.
  const auto real = ParseRFC3339OrZero(FormatRFC3339Nano(At(kRef, 7), true));
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(*real, At(kRef, 7));
  // Only the exact text is the zero time; other year-1 texts stay errors.
  EXPECT_FALSE(ParseRFC3339OrZero("0001-01-01T00:00:00+00:00").has_value());
  EXPECT_FALSE(ParseRFC3339OrZero("").has_value());
}

}  // namespace
}  // namespace pelmo::textutil
