// The point in time that the history records carry (a turn's time, a
// search's bounds, a hit's time).
//
// The wire has a "zero" timestamp, 0001-01-01T00:00:00Z, that stands for
// "unset". Year 1 lies far outside what std::chrono::system_clock holds in
// nanoseconds (about 1678 to 2262), so a Timestamp keeps whole seconds since
// the Unix epoch in 64 bits, the nanoseconds apart, and the zone offset it was
// written in, so a received time is written back the way it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::sessionproto {

using TimePoint = std::chrono::system_clock::time_point;

class Timestamp {
 public:
  // The zero timestamp (unset).
  constexpr Timestamp() = default;

  // The instant t, written in UTC.
  static Timestamp FromTimePoint(TimePoint t);
  // The instant t, written at a fixed offset east of UTC (minutes precision;
  // seconds of the offset are dropped).
  static Timestamp FromTimePoint(TimePoint t, std::chrono::seconds offset);
  // The current time in UTC.
  static Timestamp Now();

  // Reads RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any
  // number of digits (past nine cut off), then "Z" or "+hh:mm"/"-hh:mm".
  // Years 0000 to 9999.
  static errs::Result<Timestamp> Parse(std::string_view text);

  // True for the zero instant, whatever offset it is written in.
  bool IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }

  int64_t unix_seconds() const { return unix_; }
  int32_t nanos() const { return nanos_; }
  std::chrono::seconds offset() const { return std::chrono::seconds(offset_); }

  // The same instant written in UTC.
  Timestamp UTC() const;

  // The instant on the system clock. Instants outside the clock's range
  // (the zero timestamp among them) are clamped to its ends.
  TimePoint ToTimePoint() const;

  // RFC 3339 at the timestamp's own offset ("Z" for a zero offset), with as
  // many fractional digits as needed (none for a whole second).
  std::string Format() const;
  // The same to whole seconds; the fraction is dropped, not rounded.
  std::string FormatSeconds() const;

  // The same instant, whatever the offsets.
  bool Equal(const Timestamp& other) const { return unix_ == other.unix_ && nanos_ == other.nanos_; }
  // The same instant written at the same offset.
  bool operator==(const Timestamp&) const = default;

 private:
  // 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  std::string FormatWith(bool fraction) const;

  int64_t unix_ = kZeroUnix;
  int32_t nanos_ = 0;   // 0 to 999999999
  int32_t offset_ = 0;  // seconds east of UTC, a whole number of minutes
};

}  // namespace pelmo::sessionproto
