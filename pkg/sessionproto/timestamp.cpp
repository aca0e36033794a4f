/*
 * Converts between clock time, RFC 3339 text and a stored form of whole Unix seconds, nanoseconds
 * and a zone offset. The stored seconds count in UTC: parsing subtracts the offset and formatting
 * adds it back, so the offset changes how an instant is written but not which instant it is.
 * Seconds are rounded down, not towards zero, which keeps the nanoseconds non-negative before 1970
 * too.
 */
#include "pkg/sessionproto/timestamp.h"

#include <fmt/format.h>

namespace pelmo::sessionproto {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kSecondsPerDay = 86400;

// Plain division rounds towards zero, which would put times before 1970 on the wrong day. For -1
// and 86400 it gives 0 with remainder -1; the signs differ, so the result becomes -1, the last day
// of 1969.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  // Checks the length before reading, so a caller may pass a position at or past the end. On
  // failure out is left as it was.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

errs::Error ParseError(std::string_view text, std::string_view why) {
  return errs::Errorf("parsing time \"{}\": {}", text, why);
}

}  // namespace

Timestamp Timestamp::FromTimePoint(TimePoint t) { return FromTimePoint(t, seconds(0)); }

Timestamp Timestamp::FromTimePoint(TimePoint t, std::chrono::seconds offset) {
  const auto since = t.time_since_epoch();
  // Half a second before the epoch becomes second -1 plus 500000000 nanoseconds.
  const auto whole = floor<seconds>(since);
  Timestamp ts;
  ts.unix_ = whole.count();
  ts.nanos_ = static_cast<int32_t>(std::chrono::duration_cast<nanoseconds>(since - whole).count());
  // Integer division drops the odd seconds, 19830 becoming 19800, since the text form has room for
  // hours and minutes only.
  ts.offset_ = static_cast<int32_t>(offset.count() / 60 * 60);
  return ts;
}

Timestamp Timestamp::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::UTC() const {
  Timestamp ts = *this;
  ts.offset_ = 0;
  return ts;
}

TimePoint Timestamp::ToTimePoint() const {
  using Rep = TimePoint::duration;
  // The margin of one second at each end leaves room for adding the nanoseconds. The range tests
  // must come before the sum, which would overflow for year one on a nanosecond clock.
  const int64_t max_secs = std::chrono::duration_cast<seconds>(Rep::max()).count() - 1;
  const int64_t min_secs = std::chrono::duration_cast<seconds>(Rep::min()).count() + 1;
  if (unix_ > max_secs) return TimePoint::max();
  if (unix_ < min_secs) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<Rep>(seconds(unix_) + nanoseconds(nanos_)));
}

std::string Timestamp::Format() const { return FormatWith(true); }

std::string Timestamp::FormatSeconds() const { return FormatWith(false); }

std::string Timestamp::FormatWith(bool fraction) const {
  // Shifts to local time first, so the date as well as the hour is the one at the offset.
  const int64_t local = unix_ + offset_;
  const int64_t day = FloorDiv(local, kSecondsPerDay);
  // Lies from 0 to 86399. For 32707 the divisions below give 9 hours, 5 minutes and 7 seconds.
  const int64_t sod = local - day * kSecondsPerDay;
  const year_month_day ymd{sys_days{days{day}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                sod / 3600, sod / 60 % 60, sod % 60);
  if (fraction && nanos_ != 0) {
    // Padding to nine digits keeps leading zeros: 5 nanoseconds is 000000005, and 250000000 is cut
    // to 25.
    std::string digits = fmt::format("{:09d}", nanos_);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // Takes the sign off before dividing, so that -19800 gives 330 minutes and is written -05:30,
    // with a single minus.
    const int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

errs::Result<Timestamp> Timestamp::Parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 bytes; the zone needs at least one more.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes first, so the fixed positions here and text[19] below can be read.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return errs::Fail(ParseError(text, "not in RFC 3339 form"));
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100000000 nanoseconds and each later one a tenth of that, so .25
    // adds 200000000 and 50000000. After nine digits the scale is 0, and further digits are
    // consumed but add nothing.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<int32_t>((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return errs::Fail(ParseError(text, "missing fraction digits"));
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    // The bound on pos + 3 guards the direct read of the colon; Digits checks its own range.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om)) {
      return errs::Fail(ParseError(text, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return errs::Fail(ParseError(text, "zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return errs::Fail(ParseError(text, "missing zone"));
  }
  if (pos != text.size()) return errs::Fail(ParseError(text, "extra text after the zone"));

  // Tested before ok(), which is also false for a bad month and would have it reported as a day.
  if (month < 1 || month > 12) return errs::Fail(ParseError(text, "month out of range"));
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 does not.
  if (!ymd.ok()) return errs::Fail(ParseError(text, "day out of range"));
  if (hour > 23) return errs::Fail(ParseError(text, "hour out of range"));
  if (minute > 59) return errs::Fail(ParseError(text, "minute out of range"));
  if (second > 59) return errs::Fail(ParseError(text, "second out of range"));

  Timestamp ts;
  // Subtracting the offset gives UTC: 00:30:00-05:30 adds 19800 seconds and becomes 06:00:00Z.
  ts.unix_ = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay + hour * 3600 +
             minute * 60 + second - offset;
  ts.nanos_ = nanos;
  ts.offset_ = offset;
  return ts;
}

}  // namespace pelmo::sessionproto
