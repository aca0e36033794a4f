// The retry policy for sending a request to a model vendor, and the reading
// of a "Retry-After" header.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/httpclient/client.h"
#include "pkg/kit/context.h"

namespace pelmo::providers::common {

inline constexpr int kMaxAttempts = 4;
// The wait after failed attempt i (from 0), each varied by up to 30 % either way.
inline constexpr std::array<std::chrono::milliseconds, kMaxAttempts - 1> kBackoff{
    std::chrono::seconds(1), std::chrono::seconds(10), std::chrono::seconds(30)};
// A vendor's requested delay is honoured up to this much.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// The time sources of DoWithRetry; tests replace them. Empty members take
// the real ones.
struct RetryOptions {
  // Waits for d or until ctx ends, whichever comes first; true when ctx ended.
  // Real: ctx.WaitFor(d).
  std::function<bool(const kit::Context& ctx, std::chrono::milliseconds d)> sleep;
  // Uniform in [0, 1). Real: a per-thread pseudo-random generator.
  std::function<double()> rand;
  // The wall clock against which "Retry-After" dates are read.
  std::function<std::chrono::system_clock::time_point()> now;
  // Texts (API keys) that must never appear in an error or a log record.
  std::vector<std::string> secrets;
};

// Builds one attempt's request afresh (the whole body is sent each time).
using RequestBuilder = std::function<errs::Result<httpclient::Request>()>;

// Sends a request with up to kMaxAttempts attempts and gives the response of
// the first attempt answered with a 2xx status; the caller owns it (its body
// is still unread). Per attempt:
//  - an ended ctx returns the context's own error (also while waiting between
//    attempts: a cancelled caller gets the cancellation, never the last HTTP
//    error);
//  - build's error is returned unchanged;
//  - a request the HTTP client refuses as malformed gives a network error
//    "build request" (no retry);
//  - another transport failure becomes a network error "do request" wrapping
//    it, and is retried, except a host name that does not resolve
//    (httpclient::kResolveFailed), returned at once;
//  - a non-2xx response becomes ClassifyHTTPError's error; network and
//    rate_limit errors are retried, others returned at once.
// Before a retry it waits: for a 429 with a usable "Retry-After", that delay
// (at most kMaxRetryAfter, source "retry-after"); otherwise kBackoff[i]
// scaled by 0.7 to 1.3 (source "backoff"), and logs a warning "llm.retry"
// with op, attempt (i + 1), of (kMaxAttempts), wait_ms, wait_source, kind and
// err (the failure's text, cut to 200 bytes). After the last attempt the last
// error is returned without a wait. The op names every error made here.
errs::Result<std::unique_ptr<httpclient::ResponseStream>> DoWithRetry(const kit::Context& ctx,
                                                                      const httpclient::Client& http,
                                                                      std::string_view op,
                                                                      const RequestBuilder& build,
                                                                      const RetryOptions& options = {});

// The delay a "Retry-After" value asks for, measured from now: a whole number
// of seconds (0 unless positive), or an HTTP date in any of the three forms of
// HTTP/1.1 ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994") as the time until then (0 when past). Blanks
// around the value are ignored; anything else gives 0.
std::chrono::milliseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace pelmo::providers::common
