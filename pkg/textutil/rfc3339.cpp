/*
 * Turns clock time points into RFC 3339 text and back, with parse errors worded as Go words them.
 * The formatters differ in the offset and flags they hand to Format, which builds the text.
 * ParseRFC3339 walks its input once from left to right, then turns the fields into a count of
 * seconds and checks the range before building a time point. The OrZero pair wraps the nanosecond
 * formatter and the parser, exchanging one fixed text for the zero time point. LocalOffset depends
 * on the process's time zone; the InZone forms and the parser do not.
 */
#include "pkg/textutil/rfc3339.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "pkg/textutil/goquote.h"

namespace pelmo::textutil {
namespace {

using namespace std::chrono;
using internal::TimeQuote;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Shifts the instant by offset and then splits it as if it were UTC, so the calendar code needs no
// zone knowledge. zulu forces the "Z" ending; callers pass it with a zero offset.
std::string Format(TimePoint t, seconds offset, bool nano, bool zulu) {
  const nanoseconds since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero, so -0.5 s first gives 0. Stepping back to -1 leaves frac
  // at 500000000, which prints as 23:59:59.5 and keeps the fraction non-negative.
  if (secs > since) secs -= seconds(1);  // floor for instants before 1970
  const int64_t frac = (since - secs).count();
  const seconds local = secs + offset;
  const sys_days day = floor<days>(sys_seconds(local));
  const year_month_day ymd(day);
  // day was floored, so this remainder lies within one day and is not negative, also before 1970.
  const hh_mm_ss<seconds> tod(local - day.time_since_epoch());

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // The test for zero also protects the trimming below: with nine zeros there would be no digit to
  // keep, and a bare dot would be written.
  if (nano && frac != 0) {
    // Padding to nine places keeps the leading zeros that give the digits their value: 100 ns
    // becomes "000000100", then "0000001".
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  int64_t zone_minutes = offset.count() / 60;
  if (zulu || zone_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is written before the value is made positive, because -17 minutes divides to zero
    // hours and would otherwise lose its minus in "-00:17".
    out += zone_minutes < 0 ? '-' : '+';
    if (zone_minutes < 0) zone_minutes = -zone_minutes;
    out += fmt::format("{:02}:{:02}", zone_minutes / 60, zone_minutes % 60);
  }
  return out;
}

errs::Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return errs::Error::Plain("parsing time " + TimeQuote(value) + " as " + TimeQuote(kLayout) + ": cannot parse " +
                            TimeQuote(rest) + " as " + TimeQuote(elem));
}

errs::Error OutOfRange(std::string_view value, std::string_view what) {
  return errs::Error::Plain("parsing time " + TimeQuote(value) + ": " + std::string(what) + " out of range");
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any byte is read, so callers may pass a position near or at the end of the
  // input.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// The offset is looked up for the instant t, not for now, so daylight saving follows the date
// being formatted. If the conversion fails the offset is zero and the local forms end in "Z".
seconds LocalOffset(TimePoint t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

std::string FormatRFC3339(TimePoint t, bool utc) {
  return utc ? Format(t, seconds(0), false, true) : Format(t, LocalOffset(t), false, false);
}

std::string FormatRFC3339Nano(TimePoint t, bool utc) {
  return utc ? Format(t, seconds(0), true, true) : Format(t, LocalOffset(t), true, false);
}

std::string FormatRFC3339InZone(TimePoint t, seconds offset) { return Format(t, offset, false, false); }

std::string FormatRFC3339NanoInZone(TimePoint t, seconds offset) { return Format(t, offset, true, false); }

errs::Result<TimePoint> ParseRFC3339(std::string_view value) {
  // The layout's elements in order; a mismatch names the element and the
  // input left at that point, as Go does.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  size_t pos = 0;
  // Moves pos only on success, so fail can quote the input from the start of the element that did
  // not match: "2006-1-02..." is reported from "1-02...".
  const auto number = [&](int& out, size_t n) -> bool {
    if (!Digits(value, pos, n, out)) return false;
    pos += n;
    return true;
  };
  const auto literal = [&](char c) -> bool {
    if (pos >= value.size() || value[pos] != c) return false;
    ++pos;
    return true;
  };
  const auto fail = [&](std::string_view elem) { return errs::Fail(CannotParse(value, value.substr(pos), elem)); };

  if (!number(year, 4)) return fail("2006");
  if (!literal('-')) return fail("-");
  if (!number(month, 2)) return fail("01");
  // Range checks follow each field directly, so a bad month is reported ahead of syntax errors
  // further on. The day has to wait until the whole text is read.
  if (month < 1 || month > 12) return errs::Fail(OutOfRange(value, "month"));
  if (!literal('-')) return fail("-");
  if (!number(day, 2)) return fail("02");
  if (!literal('T')) return fail("T");
  if (!number(hour, 2)) return fail("15");
  if (hour > 23) return errs::Fail(OutOfRange(value, "hour"));
  if (!literal(':')) return fail(":");
  if (!number(minute, 2)) return fail("04");
  if (minute > 59) return errs::Fail(OutOfRange(value, "minute"));
  if (!literal(':')) return fail(":");
  if (!number(second, 2)) return fail("05");
  if (second > 59) return errs::Fail(OutOfRange(value, "second"));

  int64_t nanos = 0;
  // A separator counts only with a digit after it. Otherwise it stays unread and the zone step
  // rejects it, so "05.Z" fails at ".Z".
  if (pos + 1 < value.size() && (value[pos] == '.' || value[pos] == ',') && value[pos + 1] >= '0' &&
      value[pos + 1] <= '9') {
    ++pos;
    // The first digit is worth 100000000 ns and each later one a tenth of that: ",25" gives
    // 200000000 + 50000000. After nine digits scale is 0, so further digits are consumed but add
    // nothing.
    int64_t scale = 100'000'000;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
      nanos += (value[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }

  int offset_seconds = 0;
  if (pos < value.size() && value[pos] == 'Z') {
    ++pos;
  } else {
    const size_t zone_start = pos;
    int zh = 0, zm = 0;
    // The order matters: each index is bounds-checked, here or inside Digits, before it is read.
    // pos stays on the sign until the whole zone is accepted.
    if (pos >= value.size() || (value[pos] != '+' && value[pos] != '-') || !Digits(value, pos + 1, 2, zh) ||
        pos + 3 >= value.size() || value[pos + 3] != ':' || !Digits(value, pos + 4, 2, zm)) {
      pos = zone_start;
      return fail("Z07:00");
    }
    if (zh > 24) return errs::Fail(OutOfRange(value, "time zone offset hour"));
    if (zm > 60) return errs::Fail(OutOfRange(value, "time zone offset minute"));
    // Subtracted from the clock time further down, since a zone east of UTC is ahead of it:
    // 15:04:05+07:00 is 08:04:05 UTC.
    offset_seconds = (zh * 60 + zm) * 60;
    if (value[pos] == '-') offset_seconds = -offset_seconds;
    pos += 6;
  }
  if (pos != value.size()) {
    return errs::Fail(
        errs::Error::Plain("parsing time " + TimeQuote(value) + ": extra text: " + TimeQuote(value.substr(pos))));
  }

  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // How many days are valid depends on month and year, so 2006-02-30 is caught here, as is day 00.
  if (!ymd.ok()) return errs::Fail(OutOfRange(value, "day"));

  // The clock counts nanoseconds in 64 bits; check in seconds before converting.
  const int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 +
                       minute * 60 + second - offset_seconds;
  // The extra second taken off leaves room for nanos, so secs * 1'000'000'000 + nanos cannot
  // overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return errs::Fail(errs::Error::Plain("parsing time " + TimeQuote(value) + ": outside the representable range"));
  }
  // nanos counts forward from the floored second, also before 1970: 23:59:59.5 on 1969-12-31 is -1
  // s plus 500000000 ns.
  return TimePoint(duration_cast<system_clock::duration>(nanoseconds(secs * 1'000'000'000 + nanos)));
}

// The zero time point is also the instant 1970-01-01T00:00:00Z, so that instant is written as
// kGoZeroTime too, whatever utc says.
std::string FormatRFC3339NanoOrZero(TimePoint t, bool utc) {
  if (t == TimePoint{}) return std::string(kGoZeroTime);
  return FormatRFC3339Nano(t, utc);
}

// The comparison has to come first, because ParseRFC3339 rejects year 1 as outside the
// representable range.
errs::Result<TimePoint> ParseRFC3339OrZero(std::string_view s) {
  if (s == kGoZeroTime) return TimePoint{};
  return ParseRFC3339(s);
}

}  // namespace pelmo::textutil
