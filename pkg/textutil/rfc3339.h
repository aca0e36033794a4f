// RFC 3339 timestamps as Go's time package writes and reads them with the
// layouts RFC3339 ("2006-01-02T15:04:05Z07:00") and RFC3339Nano.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::textutil {

using TimePoint = std::chrono::system_clock::time_point;

// Whole seconds, in the local zone ("+08:00", or "Z" when the local offset
// is zero) or in UTC ("Z").
std::string FormatRFC3339(TimePoint t, bool utc = false);
// As FormatRFC3339 with up to nine fractional digits, trailing zeros dropped
// (no dot at all on a whole second).
std::string FormatRFC3339Nano(TimePoint t, bool utc = false);

// The same two forms at a fixed offset east of UTC. Go writes only hours and
// minutes of the offset; seconds of it are dropped.
std::string FormatRFC3339InZone(TimePoint t, std::chrono::seconds offset);
std::string FormatRFC3339NanoInZone(TimePoint t, std::chrono::seconds offset);

// The local zone's offset east of UTC at t.
std::chrono::seconds LocalOffset(TimePoint t);

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction ("." or "," and digits;
// past nine digits truncated) and "Z" or "+hh:mm"/"-hh:mm". Errors read like
// Go's: parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as
// "2006", or parsing time "x": month out of range. Dates outside what the
// clock holds (about 1678 to 2262) are errors too.
errs::Result<TimePoint> ParseRFC3339(std::string_view s);

// How Go writes its zero time.Time. The clock here cannot hold year 1, so in
// files shared with Go programs the zero time point stands for it.
inline constexpr std::string_view kGoZeroTime = "0001-01-01T00:00:00Z";

// FormatRFC3339Nano, with the zero time point written as kGoZeroTime.
std::string FormatRFC3339NanoOrZero(TimePoint t, bool utc = false);
// ParseRFC3339, with kGoZeroTime read as the zero time point.
errs::Result<TimePoint> ParseRFC3339OrZero(std::string_view s);

}  // namespace pelmo::textutil
