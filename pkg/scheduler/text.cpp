// The texts of the scheduler: durations as users type them, the user turn of
// a fire, and the cut of stored results.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <time.h>

#include <fmt/format.h>

#include "pkg/scheduler/scheduler.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::scheduler {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether the whole text is a floating-point number as Go's ParseFloat reads
// one: decimal with optional fraction and exponent, hexadecimal with a
// binary exponent, or an infinity or NaN word.
bool IsPlainNumber(const std::string& s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity") || EqualsIgnoreCase(body, "nan")) return true;
  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex && body.find_first_of("pP") == std::string_view::npos) return false;
  // strtod alone would also take "nan(...)" and leading blanks; the text is
  // trimmed and the words were handled above.
  for (char c : body) {
    if (c == '(' || c == ' ' || c == '\t') return false;
  }
  if (body.empty()) return false;
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  std::strtod(begin, &end);
  return end == begin + s.size() && errno != ERANGE;
}

// Go's strconv.ParseFloat over a run of digits and points.
errs::Result<double> ParseDecimal(const std::string& run) {
  const size_t first = run.find('.');
  const bool two_points = first != std::string::npos && run.find('.', first + 1) != std::string::npos;
  if (run.empty() || run == "." || two_points) {
    return errs::Fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", textutil::Quote(run)));
  }
  return std::strtod(run.c_str(), nullptr);
}

constexpr double kNanosPerDay = 86400.0 * 1e9;

}  // namespace

std::string FormatDuration(Duration d) { return textutil::FormatDuration(d); }

errs::Result<Duration> ParseDuration(std::string_view text) {
  const std::string trimmed(textutil::TrimSpace(text));
  if (trimmed.empty()) return errs::Fail("empty duration");
  if (IsPlainNumber(trimmed)) {
    return errs::Fail(
        fmt::format("duration {} needs a unit (s/m/h/d) — e.g. {}s", textutil::Quote(trimmed), trimmed));
  }
  std::string s = textutil::ToLower(trimmed);
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"minutes", "m"}, {"seconds", "s"}, {"hours", "h"}, {"days", "d"}, {"minute", "m"},
      {"second", "s"},  {"hour", "h"},    {"day", "d"},   {"mins", "m"}, {"secs", "s"},
      {"hrs", "h"},     {"min", "m"},     {"sec", "s"},   {"hr", "h"},
  };
  for (const auto& [from, to] : kWords) ReplaceAll(s, from, to);
  const std::string shown = s;  // errors quote the text as it stands now
  auto bad = [&](const std::string& why) {
    return errs::Fail(fmt::format("bad duration {}: {}", textutil::Quote(shown), why));
  };

  // Days are not a unit of the plain reader: take them out first, wherever
  // they stand, so "12h1d" reads like "1d12h".
  double day_nanos = 0;
  for (size_t d = s.find('d'); d != std::string::npos; d = s.find('d')) {
    size_t start = d;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(s[start - 1])) || s[start - 1] == '.')) --start;
    if (start == d) return bad("'d' without leading number");
    auto number = ParseDecimal(s.substr(start, d - start));
    if (!number) return bad(number.error().Text());
    day_nanos += *number * kNanosPerDay;
    s.erase(start, d - start + 1);
  }
  // Beyond about 292 years a count of nanoseconds no longer fits.
  if (day_nanos >= 9.2e18) return bad("day count out of range");
  const Duration days{static_cast<int64_t>(day_nanos)};
  if (s.empty()) return days;
  auto rest = textutil::ParseDuration(s);
  if (!rest) return bad(rest.error().Text());
  const int64_t a = days.count(), b = rest->count();
  if ((b > 0 && a > std::numeric_limits<int64_t>::max() - b) || (b < 0 && a < std::numeric_limits<int64_t>::min() - b)) {
    return bad("duration out of range");
  }
  return Duration{a + b};
}

std::string TruncateText(std::string_view text, size_t max) {
  const std::string_view t = textutil::TrimSpace(text);
  size_t pos = 0, runes = 0;
  while (pos < t.size() && runes < max) {
    pos += textutil::DecodeRune(t.substr(pos)).width;
    ++runes;
  }
  if (pos >= t.size()) return std::string(t);
  return std::string(t.substr(0, pos)) + "...";
}

std::string TruncateResult(std::string_view text) { return TruncateText(text, 200); }

std::string FormatFireInjection(const Task& task) {
  std::string iteration;
  if (task.max_runs > 0) {
    iteration = fmt::format(" · iter={}/{}", task.runs + 1, task.max_runs);
  } else if (task.kind == kKindLoop || task.runs > 0) {
    iteration = fmt::format(" · iter={}", task.runs + 1);
  }
  std::string protocol;
  if (task.no_agent_stop) {
    protocol =
        "\n[continuation protocol: 这是常驻盯防任务, scheduler 会每隔固定时间自动触发, 你停不了它 (schedule_cancel "
        "会被拒绝), 只有用户能停, 或到达 MaxRuns 自动停。每次触发都要实打实地重新检查目标、该干活就干活; "
        "即使你觉得'对方做完了/没事做', 也不要声称任务完成、不要空转——下次到点照样会触发, 继续盯着。]";
  } else if (task.kind == kKindWakeup) {
    protocol =
        "\n[continuation protocol: 本次为 OneShot wakeup, scheduler 已自动停止此任务。如轮询应继续, "
        "你必须在本轮结束前调用 schedule_wakeup 重设下一次定时; 不要调用 schedule_cancel — "
        "任务已自动停止, cancel 只会丢弃本可继续的链。]";
  }
  return fmt::format("[scheduled fire · task={} · kind={}{}]{}\n\n{}", task.id, task.kind, iteration, protocol,
                     task.prompt);
}

Duration FailureBackoff(Duration tick, int64_t failures) {
  Duration d = tick;
  for (int64_t i = 1; i < failures && d < kScheduleLifetime; ++i) d *= 4;
  return std::min<Duration>(d, kScheduleLifetime);
}

std::string FailureNotice(const Task& task, bool with_error) {
  if (!task.enabled) {
    return fmt::format(
        "\n🛑 Scheduled task {0} failed {1} times in a row and is now disabled — it will NOT fire again.{2}\n"
        "Re-enable it with /schedule enable {0} once the cause is fixed.\n",
        task.id, task.failures, with_error ? " Last error: " + task.last_error : std::string());
  }
  const time_t secs = std::chrono::system_clock::to_time_t(task.next_fire_at);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("[scheduled fire] task={} failed ({} of {} in a row){}\n  it fires again at {:02}:{:02}:{:02}\n",
                     task.id, task.failures, kMaxFailuresInRow, with_error ? ": " + task.last_error : std::string(),
                     local.tm_hour, local.tm_min, local.tm_sec);
}

void LoopDoneScanner::Feed(std::string_view piece) {
  if (seen_ || piece.empty()) return;
  static constexpr std::string_view kMarker = kLoopDoneSentinel;
  // A marker split between two pieces is found in the kept tail plus the
  // new piece; nothing longer than that needs keeping.
  std::string window = tail_;
  window.append(piece);
  if (window.find(kMarker) != std::string::npos) {
    seen_ = true;
    tail_.clear();
    return;
  }
  const size_t keep = kMarker.size() - 1;
  tail_ = window.size() > keep ? window.substr(window.size() - keep) : window;
}

}  // namespace pelmo::scheduler
