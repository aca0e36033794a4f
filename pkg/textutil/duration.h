// Durations as Go writes and reads them (time.Duration.String and
// time.ParseDuration): "1h2m3.5s", "300ms", "1µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::textutil {

// Go's Duration.String: hours, minutes and seconds with a fraction that has
// no trailing zeros; below one second the largest unit of ns, µs (U+00B5) and
// ms that keeps the integer part non-zero; "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: an optional sign and a sequence of decimal numbers
// (with optional fraction) each followed by a unit of ns, us, µs (U+00B5 or
// U+03BC), ms, s, m or h, as in "-1.5h" or "2h45m". "0" alone is allowed.
// Errors carry Go's texts: time: invalid duration "x", time: missing unit in
// duration "1", time: unknown unit "d" in duration "1d".
errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace pelmo::textutil
