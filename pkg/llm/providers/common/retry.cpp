#include "pkg/llm/providers/common/retry.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "pkg/llm/providers/common/http.h"
#include "pkg/log/log.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::providers::common {

namespace {

using std::chrono::milliseconds;

constexpr size_t kLogMsgBytes = 200;

double DefaultRand() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// ---- HTTP dates ---------------------------------------------------------

// A cursor over the value; every reader fails (nullopt / false) without
// moving past what it could not read.
struct Cursor {
  std::string_view s;

  bool Lit(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  std::optional<int> Digits(size_t n) {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // One of names, compared without regard to case; its index.
  template <size_t N>
  std::optional<int> Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      const std::string_view n = names[i];
      if (textutil::HasPrefixFoldASCII(s, n)) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }
};

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Longest first is not needed: no full name is a prefix of another.
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
};

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDaysIn[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool ReadClock(Cursor& c, Civil& t) {
  auto h = c.Digits(2);
  if (!h || !c.Lit(":")) return false;
  auto m = c.Digits(2);
  if (!m || !c.Lit(":")) return false;
  auto s = c.Digits(2);
  if (!s) return false;
  t.hour = *h, t.min = *m, t.sec = *s;
  return true;
}

// A zone abbreviation: read with a zero offset, as for "GMT".
bool ReadZone(Cursor& c) {
  size_t n = 0;
  while (n < c.s.size() && std::isupper(static_cast<unsigned char>(c.s[n]))) ++n;
  if (n < 3 || n > 5) return false;
  c.s.remove_prefix(n);
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ParseIMF(Cursor c, Civil& t) {
  if (!c.Name(kDays) || !c.Lit(", ")) return false;
  auto d = c.Digits(2);
  if (!d || !c.Lit(" ")) return false;
  auto mon = c.Name(kMonths);
  if (!mon || !c.Lit(" ")) return false;
  auto y = c.Digits(4);
  if (!y || !c.Lit(" ") || !ReadClock(c, t) || !c.Lit(" GMT")) return false;
  t.year = *y, t.month = *mon + 1, t.day = *d;
  return c.s.empty();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ParseRFC850(Cursor c, Civil& t) {
  if (!c.Name(kLongDays) || !c.Lit(", ")) return false;
  auto d = c.Digits(2);
  if (!d || !c.Lit("-")) return false;
  auto mon = c.Name(kMonths);
  if (!mon || !c.Lit("-")) return false;
  auto y = c.Digits(2);
  if (!y || !c.Lit(" ") || !ReadClock(c, t) || !c.Lit(" ") || !ReadZone(c)) return false;
  // Two-digit years as the C library and Go read them: 69-99 are 19xx.
  t.year = *y >= 69 ? 1900 + *y : 2000 + *y;
  t.month = *mon + 1, t.day = *d;
  return c.s.empty();
}

// "Sun Nov  6 08:49:37 1994"
bool ParseASCTime(Cursor c, Civil& t) {
  if (!c.Name(kDays) || !c.Lit(" ")) return false;
  auto mon = c.Name(kMonths);
  if (!mon || !c.Lit(" ")) return false;
  std::optional<int> d;
  if (c.Lit(" ")) {
    d = c.Digits(1);
  } else {
    d = c.Digits(2);
  }
  if (!d || !c.Lit(" ") || !ReadClock(c, t) || !c.Lit(" ")) return false;
  auto y = c.Digits(4);
  if (!y) return false;
  t.year = *y, t.month = *mon + 1, t.day = *d;
  return c.s.empty();
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view v) {
  Civil t;
  if (!ParseIMF(Cursor{v}, t) && !ParseRFC850(Cursor{v}, t) && !ParseASCTime(Cursor{v}, t)) return std::nullopt;
  if (t.day < 1 || t.day > DaysIn(t.month, t.year) || t.hour > 23 || t.min > 59 || t.sec > 59) return std::nullopt;
  const int64_t secs = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// A whole decimal number with an optional sign; saturates instead of overflowing.
std::optional<int64_t> ParseWholeNumber(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  constexpr int64_t kCap = int64_t{1} << 40;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min<int64_t>(kCap, n * 10 + (c - '0'));
  }
  return negative ? -n : n;
}

// ---- Retry loop ---------------------------------------------------------

struct Failure {
  errs::Error err;
  milliseconds requested{0};  // a 429's Retry-After
};

std::string CutForLog(const std::string& text) {
  if (text.size() <= kLogMsgBytes) return text;
  return textutil::TruncateBytesUTF8(text, kLogMsgBytes) + "...(truncated)";
}

// Waits before the attempt after attempt i; true when the next attempt may go.
bool SleepBeforeNextAttempt(const kit::Context& ctx, std::string_view op, int i, const Failure& f,
                            const RetryOptions& options) {
  milliseconds wait;
  std::string_view source;
  if (f.requested > milliseconds(0)) {
    wait = std::min<milliseconds>(f.requested, kMaxRetryAfter);
    source = "retry-after";
  } else {
    const double r = options.rand ? options.rand() : DefaultRand();
    const double base = static_cast<double>(kBackoff[static_cast<size_t>(i)].count());
    wait = milliseconds(static_cast<int64_t>(base + base * (0.6 * r - 0.3)));
    source = "backoff";
  }
  log::Warn(ctx, "llm.retry", "op", op, "attempt", i + 1, "of", kMaxAttempts, "wait_ms",
            static_cast<int64_t>(wait.count()), "wait_source", source, "kind", errs::KindName(errs::KindOf(f.err)),
            "err", CutForLog(Redact(f.err.Text(), options.secrets)));
  const bool ended = options.sleep ? options.sleep(ctx, wait) : ctx.WaitFor(wait);
  return !ended && !ctx.Done();
}

}  // namespace

std::chrono::milliseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return milliseconds(0);
  if (auto n = ParseWholeNumber(value)) return *n > 0 ? milliseconds(*n * 1000) : milliseconds(0);
  auto when = ParseHTTPDate(value);
  if (!when || *when <= now) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(*when - now);
}

errs::Result<std::unique_ptr<httpclient::ResponseStream>> DoWithRetry(const kit::Context& ctx,
                                                                      const httpclient::Client& http,
                                                                      std::string_view op,
                                                                      const RequestBuilder& build,
                                                                      const RetryOptions& options) {
  std::optional<Failure> last;
  for (int i = 0; i < kMaxAttempts; ++i) {
    if (auto err = ctx.Err()) return errs::Fail(std::move(*err));
    auto request = build();
    if (!request) return errs::Fail(std::move(request.error()));

    auto response = http.Open(ctx, *request);
    if (!response) {
      if (auto err = ctx.Err()) return errs::Fail(std::move(*err));
      const errs::Error& cause = response.error();
      if (errs::Is(cause, errs::kCanceled) || errs::Is(cause, errs::kDeadlineExceeded)) return errs::Fail(cause);
      // The client refused the request itself (a bad URL or header): sending
      // it again cannot help.
      if (errs::KindOf(cause) == errs::Kind::kInvalidInput) {
        return errs::Fail(errs::Error::Wrap(errs::Kind::kNetwork, std::string(op), cause, "build request"));
      }
      last = Failure{errs::Error::Wrap(errs::Kind::kNetwork, std::string(op), cause, "do request")};
      // A host name that does not resolve will not a few seconds later: the
      // resolver has already asked again on its own (resolv.conf attempts),
      // and waiting here only holds back what the user must fix.
      if (errs::Is(cause, httpclient::kResolveFailed)) return errs::Fail(std::move(last->err));
    } else {
      httpclient::ResponseStream& resp = **response;
      const int status = resp.status();
      if (status >= 200 && status <= 299) return std::move(*response);
      Failure f;
      if (status == 429) {
        f.requested = ParseRetryAfter(resp.headers().Get("Retry-After"),
                                      options.now ? options.now() : std::chrono::system_clock::now());
      }
      f.err = ClassifyHTTPError(op, resp, options.secrets);
      response->reset();  // closes the connection
      if (!errs::IsRetryable(f.err)) return errs::Fail(std::move(f.err));
      last = std::move(f);
    }
    if (i == kMaxAttempts - 1) break;
    if (!SleepBeforeNextAttempt(ctx, op, i, *last, options)) {
      if (auto err = ctx.Err()) return errs::Fail(std::move(*err));
      return errs::Fail(errs::Error::Of(errs::kCanceled));
    }
  }
  return errs::Fail(std::move(last->err));
}

}  // namespace pelmo::providers::common
