/*
 * Exercises timestamps along their routes in and out: the unset value, text and the system clock.
 * Text cases are parsed, written back at their own offset and again in UTC, while malformed ones
 * must be refused. Clock cases go out to text and return to the same time point. Throughout, Equal
 * compares instants and == also compares offsets, so the choice between them is part of what is
 * tested.
 */
#include "pkg/sessionproto/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pelmo::sessionproto {
namespace {

using namespace std::chrono;

TEST(Timestamp, ZeroIsUnsetAndWrittenAsYearOne) {
  const Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.ToTimePoint(), TimePoint::min());  // far outside the clock

  auto parsed = Timestamp::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_TRUE(parsed->IsZero());
  // Uses ==, so the parsed value must have offset 0 as well as the same instant.
  EXPECT_EQ(*parsed, zero);
  // The zero instant written at another offset is still zero.
  parsed = Timestamp::Parse("0001-01-01T08:00:00+08:00");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  // One second later already counts as set; IsZero matches a single instant, not the whole of year
  // one.
  EXPECT_FALSE(Timestamp::Parse("0001-01-01T00:00:01Z")->IsZero());
}

// The input and Format() differ only where the text has more than one spelling: trailing zeros,
// digits past the ninth, or -00:00, which is stored as offset 0 and so written Z.
TEST(Timestamp, ParseAndFormat) {
  const struct {
    const char* in;
    const char* format;      // Format(): at its own offset, fraction as needed
    const char* utc_seconds;  // UTC().FormatSeconds()
  } cases[] = {
      {"2026-01-31T09:05:00Z", "2026-01-31T09:05:00Z", "2026-01-31T09:05:00Z"},
      {"2026-01-31T09:05:00.5Z", "2026-01-31T09:05:00.5Z", "2026-01-31T09:05:00Z"},
      {"2026-01-31T09:05:00.100Z", "2026-01-31T09:05:00.1Z", "2026-01-31T09:05:00Z"},  // trailing zeros dropped
      {"2026-01-31T09:05:00.000Z", "2026-01-31T09:05:00Z", "2026-01-31T09:05:00Z"},     // no dot on a whole second
      {"2026-01-31T09:05:00.123456789+08:00", "2026-01-31T09:05:00.123456789+08:00", "2026-01-31T01:05:00Z"},
      {"2026-01-31T09:05:00.9999999999Z", "2026-01-31T09:05:00.999999999Z", "2026-01-31T09:05:00Z"},  // cut at nine
      {"2026-01-01T00:30:00-05:30", "2026-01-01T00:30:00-05:30", "2026-01-01T06:00:00Z"},
      {"2026-01-31T09:05:00-00:00", "2026-01-31T09:05:00Z", "2026-01-31T09:05:00Z"},
      {"2024-02-29T23:59:59+01:00", "2024-02-29T23:59:59+01:00", "2024-02-29T22:59:59Z"},  // leap day
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z"},  // before the epoch
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto ts = Timestamp::Parse(c.in);
    ASSERT_TRUE(ts) << c.in << ": " << ts.error().Text();
    EXPECT_EQ(ts->Format(), c.format) << c.in;
    // The fraction is dropped without rounding, so .9999999999 stays at second 00.
    EXPECT_EQ(ts->UTC().FormatSeconds(), c.utc_seconds) << c.in;
    // Equal is needed here, because == would fail for the rows with a non-zero offset.
    EXPECT_TRUE(ts->UTC().Equal(*ts)) << c.in;
  }
}

TEST(Timestamp, ParseRefusesMalformedText) {
  // The rows break the layout, the calendar, the clock ranges and the zone in turn. The one
  // without a zone is 19 bytes long, so the length test already refuses it.
  for (const char* bad : {
           "",
           "2026-01-31",
           "2026-01-31T09:05:00",        // no zone
           "2026-01-31 09:05:00Z",       // space for T
           "2026-01-31t09:05:00Z",
           "2026-1-31T09:05:00Z",
           "2026-13-01T00:00:00Z",
           "2026-00-10T00:00:00Z",
           "2026-02-30T00:00:00Z",
           "2023-02-29T00:00:00Z",       // not a leap year
           "2026-01-31T24:00:00Z",
           "2026-01-31T09:60:00Z",
           "2026-01-31T09:05:60Z",
           "2026-01-31T09:05:00.Z",      // dot without digits
           "2026-01-31T09:05:00+0800",
           "2026-01-31T09:05:00+24:00",
           "2026-01-31T09:05:00+08:60",
           "2026-01-31T09:05:00Zjunk",
           "+2026-01-31T09:05:00Z",
           "yesterday",
       }) {
    EXPECT_FALSE(Timestamp::Parse(bad)) << bad;
  }
  // Fixes the full wording once: the input in quotes, then the reason.
  EXPECT_EQ(Timestamp::Parse("2026-13-01T00:00:00Z").error().Text(),
            "parsing time \"2026-13-01T00:00:00Z\": month out of range");
}

TEST(Timestamp, ClockRoundTrip) {
  // The implicit conversion to TimePoint compiles only where the clock's tick is fine enough to
  // hold nanoseconds exactly.
  const TimePoint t = sys_days{2026y / January / 31} + 9h + 5min + 7s + 123456789ns;
  const Timestamp ts = Timestamp::FromTimePoint(t);
  EXPECT_EQ(ts.Format(), "2026-01-31T09:05:07.123456789Z");
  EXPECT_EQ(ts.ToTimePoint(), t);
  // Writing and reading again loses nothing, as all nine digits are kept.
  EXPECT_EQ(*Timestamp::Parse(ts.Format()), ts);

  // Eight hours on top of 09:05:07 is written as 17:05:07, while the stored instant stays the
  // same.
  const Timestamp local = Timestamp::FromTimePoint(t, hours(8));
  EXPECT_EQ(local.Format(), "2026-01-31T17:05:07.123456789+08:00");
  EXPECT_TRUE(local.Equal(ts));
  EXPECT_FALSE(local == ts);  // same instant, different offset
  EXPECT_EQ(local.ToTimePoint(), t);

  // Half a second before the epoch, where rounding towards zero would give second 0 and a negative
  // fraction.
  const TimePoint before_epoch = sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms;
  EXPECT_EQ(Timestamp::FromTimePoint(before_epoch).Format(), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(Timestamp::FromTimePoint(before_epoch).ToTimePoint(), before_epoch);

  // The current time cannot be compared with a fixed value, so only its being set and in UTC is
  // checked.
  const Timestamp now = Timestamp::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(now.offset(), seconds(0));
}

}  // namespace
}  // namespace pelmo::sessionproto
