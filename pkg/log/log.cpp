/*
 * Turns a logging call into one line for each enabled destination: JSON appended to a file, and
 * escaped text for the console. New builds a Logger from a Config, and Init also installs it for
 * the whole process, where EmitInstalled fetches it through Default on each call. Emit checks the
 * level, gathers the context ids and the caller's pairs, writes under a lock per destination and
 * then, for errors, runs the notify callback. Values go through ToJSON for the file, and through
 * ToText and AppendEscaped for the console. Init must keep the atomic installed level in step with
 * the installed logger.
 */
#include "pkg/log/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/platform/atomic_file.h"
#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/number.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::log {

namespace detail {
// In trace.cpp, beside the context keys: the non-empty carried ids.
const std::string* CarriedTrace(const kit::Context& ctx);
// Both return null when the context carries no such id. Emit keeps views into the strings, so they
// must stay alive for the whole call.
const std::string* CarriedSpan(const kit::Context& ctx);
}  // namespace detail

// Starts at the same level as the first logger built in TheInstalled, so both agree before any
// Init.
std::atomic<int> detail::installed_level{static_cast<int>(Level::kInfo)};

namespace {

// With the default handler, dump throws on invalid UTF-8; replacing the bad bytes keeps logging
// from failing on a text it was given.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Returns the text with its quotes. The -1 asks for a single line, which the one-record-per-line
// file needs; false leaves non-ASCII characters as UTF-8.
std::string JSONString(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, kReplace); }

// The code point of the C1 control (U+0080..U+009F, which a terminal may
// obey like ESC sequences) or bidirectional formatting character (which
// makes a line read other than its bytes) encoded at the start of s, or 0.
char32_t ConsoleHostileRune(std::string_view s) {
  // Reads past the end as 0, so a sequence cut off at the end of the text matches no test below.
  const auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  // For a lead byte C2 the second byte equals the code point: C2 9B is U+009B.
  if (at(0) == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return at(1);
  if (at(0) == 0xd8 && at(1) == 0x9c) return 0x061c;
  if (at(0) != 0xe2 || (at(2) & 0xc0) != 0x80) return 0;
  // Decodes a three-byte sequence that starts with E2: E2 80 AE gives 0x2000 | 0 | 0x2e = U+202E,
  // and E2 81 A6 gives 0x2000 | 0x40 | 0x26 = U+2066.
  const char32_t r = 0x2000 | ((at(1) & 0x3fu) << 6) | (at(2) & 0x3fu);
  // The mask above drops the top bits of the second byte, so the byte itself must be checked
  // before r is trusted.
  if (at(1) != 0x80 && at(1) != 0x81) return 0;
  const bool bidi = r == 0x200e || r == 0x200f || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
  return bidi ? r : 0;
}

// Text with its C0 and C1 control characters, DEL and the bidirectional
// formatting characters written as escapes; other bytes (UTF-8 included)
// unchanged.
void AppendEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      if (const char32_t r = ConsoleHostileRune(text.substr(i))) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        // Steps over the rest of the sequence, the loop's own increment taking one byte: one more
        // for a two-byte character (below 0x800), two more for a three-byte one.
        i += r < 0x800 ? 1 : 2;
        continue;
      }
      // Copies one byte at a time. Continuation bytes are tested too, but they lie in 80 to BF and
      // cannot be mistaken for the lead bytes C2, D8 and E2.
      out += ch;
    } else if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
}

// The coloured forms contain real ESC bytes, so Emit adds the tag directly; passed through
// AppendEscaped it would show up as text.
std::string_view Tag(Level level, bool color) {
  if (!color) {
    switch (level) {
      case Level::kDebug:
        return "[DEBUG]";
      case Level::kInfo:
        return "[INFO]";
      case Level::kWarn:
        return "[WARN]";
      case Level::kError:
        return "[ERROR]";
    }
    return "[INFO]";
  }
  switch (level) {
    case Level::kDebug:
      return "\x1b[37m[DEBUG]\x1b[0m";
    case Level::kInfo:
      return "\x1b[32m[INFO]\x1b[0m";
    case Level::kWarn:
      return "\x1b[33m[WARN]\x1b[0m";
    case Level::kError:
      return "\x1b[31m[ERROR]\x1b[0m";
  }
  return "[INFO]";
}

// The installed logger and its lock, never destroyed so that threads still
// logging while the process exits find them intact.
struct Installed {
  // Default takes it shared, Init exclusively, so threads that log do not block each other here.
  std::shared_mutex mu;
  std::shared_ptr<Logger> logger;
};

// Declared early because its definition comes after New, which it calls to build the first logger.
Installed& TheInstalled();

}  // namespace

// ---- Values ---------------------------------------------------------------

std::string Value::ToText() const {
  switch (kind_) {
    case Kind::kText:
      return std::string(text());
    case Kind::kInt:
      return std::to_string(num_.i);
    case Kind::kUint:
      return std::to_string(num_.u);
    case Kind::kFloat:
      return textutil::FormatFloat(num_.f);
    case Kind::kBool:
      return num_.b ? "true" : "false";
    case Kind::kDuration:
      return textutil::FormatDuration(duration_value());
    case Kind::kJson: {
      // The cast relies on kind_ naming the flavour json_ points to; the two JSON types are not
      // interchangeable.
      const auto& j = *static_cast<const nlohmann::json*>(json_);
      // A JSON string is returned bare, while dump would add quotes and escapes.
      if (j.is_string()) return j.get<std::string>();
      return j.dump(-1, ' ', false, kReplace);
    }
    case Kind::kOrderedJson: {
      const auto& j = *static_cast<const nlohmann::ordered_json*>(json_);
      if (j.is_string()) return j.get<std::string>();
      return j.dump(-1, ' ', false, kReplace);
    }
  }
  return {};
}

std::string Value::ToJSON() const {
  switch (kind_) {
    case Kind::kText:
      return JSONString(text());
    case Kind::kInt:
    case Kind::kDuration:
      // A duration shares the integer field and is written to JSON as that plain number; ToText
      // gives it in readable form instead.
      return std::to_string(num_.i);
    case Kind::kUint:
      return std::to_string(num_.u);
    case Kind::kFloat:
      // JSON has no NaN or infinity; write Go's text of them as a string.
      if (!std::isfinite(num_.f)) return JSONString(textutil::FormatFloat(num_.f));
      return textutil::FormatFloatJSON(num_.f);
    case Kind::kBool:
      return num_.b ? "true" : "false";
    case Kind::kJson:
      return static_cast<const nlohmann::json*>(json_)->dump(-1, ' ', false, kReplace);
    case Kind::kOrderedJson:
      return static_cast<const nlohmann::ordered_json*>(json_)->dump(-1, ' ', false, kReplace);
  }
  return "null";
}

// ---- Levels ---------------------------------------------------------------

Level ParseLevel(std::string_view text) {
  // Case does not matter, and any unknown word, the empty one included, gives kInfo.
  const std::string lower = textutil::ToLower(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// ---- Logger ---------------------------------------------------------------

Logger::~Logger() {
  if (json_fd_ >= 0) ::close(json_fd_);
}

void Logger::Emit(Level level, const kit::Context& ctx, std::string_view event, const Value* pairs,
                  size_t count) const {
  // Needs the levels declared in rising order of severity, as does the kError test at the end.
  if (level < cfg_.level) return;

  // Read once, so the file line and the console line of one event carry the same time.
  const auto now = std::chrono::system_clock::now();
  const std::chrono::seconds offset = textutil::LocalOffset(now);

  // The ids from the context come first, then the caller's pairs; a
  // trailing key without a value is dropped.
  struct Attr {
    const Value* key;
    const Value* value;
  };
  const std::string* trace = detail::CarriedTrace(ctx);
  const std::string* span = detail::CarriedSpan(ctx);
  const Value trace_key("trace_id"), span_key("span_id");
  const Value trace_value(trace ? std::string_view(*trace) : std::string_view());
  const Value span_value(span ? std::string_view(*span) : std::string_view());

  // Holds pointers to the four values above and to the caller's array, so nothing is copied and
  // the list must not outlive this call.
  std::vector<Attr> attrs;
  attrs.reserve(count / 2 + 2);
  if (trace) attrs.push_back({&trace_key, &trace_value});
  if (span) attrs.push_back({&span_key, &span_value});
  // With count 5 the loop takes the pairs at 0 and 2 and leaves the fifth value out. Writing the
  // test as i + 1 < count also keeps a count of 0 from wrapping around.
  for (size_t i = 0; i + 1 < count; i += 2) attrs.push_back({&pairs[i], &pairs[i + 1]});

  if (json_fd_ >= 0) {
    std::string line = "{\"time\":";
    line += JSONString(textutil::FormatRFC3339NanoInZone(now, offset));
    line += ",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    line += JSONString(event);
    for (const Attr& a : attrs) {
      line += ',';
      // A JSON key has to be a string, so a key of another kind becomes the empty key and its
      // value is still written.
      line += a.key->kind() == Value::Kind::kText ? JSONString(a.key->text()) : "\"\"";
      line += ':';
      line += a.value->ToJSON();
    }
    line += "}\n";
    // The line is complete before the lock is taken; the lock covers the write alone and keeps
    // lines of different threads from mixing.
    std::lock_guard<std::mutex> lock(json_mu_);
    // A full disk or a closed file never fails the caller.
    platform::WriteAll(json_fd_, line);
  }

  if (cfg_.console && cfg_.console_format == ConsoleFormat::kPlain) {
    const auto local = now.time_since_epoch() + offset;
    // floor rounds down even for times before 1970, so the remainder is always between zero and
    // one day.
    const auto days = std::chrono::floor<std::chrono::days>(local);
    // The offset is already added, so treating the count as a UTC day yields the local date.
    const std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
    const int64_t us = std::chrono::floor<std::chrono::microseconds>(local - days).count();
    std::string line = cfg_.console_prefix;
    // For us = 45,296,789,012 the divisions give 12, then 754 % 60 = 34, then 45296 % 60 = 56, so
    // 12:34:56; the microseconds, if asked for, add .789012.
    line += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), us / 3'600'000'000,
                        us / 60'000'000 % 60, us / 1'000'000 % 60);
    if (cfg_.console_microseconds) line += fmt::format(".{:06}", us % 1'000'000);
    line += ' ';
    AppendEscaped(line, event);
    for (const Attr& a : attrs) {
      line += ' ';
      AppendEscaped(line, a.key->ToText());
      line += '=';
      AppendEscaped(line, a.value->ToText());
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    wstderr_.Write(line);
  } else if (cfg_.console) {
    // HH:MM:SS.mmm in local time.
    const auto since = now.time_since_epoch() + offset;
    const auto day_ms =
        std::chrono::floor<std::chrono::milliseconds>(since) - std::chrono::floor<std::chrono::days>(since);
    // Milliseconds since local midnight; both floors round down, so the difference is not
    // negative.
    const int64_t ms = day_ms.count();
    std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} {} ", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                                   ms % 1000, Tag(level, cfg_.color));
    // Values carry text from outside (a tool name the model made up, a
    // server's error): on the user's terminal they must not act on it.
    AppendEscaped(line, event);
    for (const Attr& a : attrs) {
      line += ' ';
      AppendEscaped(line, a.key->ToText());
      line += '=';
      AppendEscaped(line, a.value->ToText());
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    wstderr_.Write(line);
  }

  if (level >= Level::kError) {
    std::shared_ptr<const ErrorNotify> notify;
    {
      std::lock_guard<std::mutex> lock(notify_mu_);
      notify = error_notify_;
      // Counted under the same lock as the copy, so SetErrorNotify either sees this call as
      // running or has replaced the callback before it was fetched.
      if (notify) ++notify_calls_;
    }
    // Runs without the lock, so a slow callback does not hold up other threads. It must return
    // normally, since the count drops only afterwards, and must not call SetErrorNotify, which
    // would wait for the very call it is in.
    if (notify) {
      (*notify)(event);
      std::lock_guard<std::mutex> lock(notify_mu_);
      if (--notify_calls_ == 0) notify_idle_.notify_all();
    }
  }
}

void Logger::SetErrorNotify(ErrorNotify fn) {
  std::shared_ptr<const ErrorNotify> next;
  // An empty function leaves the pointer null, which switches notification off.
  if (fn) next = std::make_shared<const ErrorNotify>(std::move(fn));
  std::unique_lock<std::mutex> lock(notify_mu_);
  // Replaced before waiting, so errors logged from now on get the new callback. The count does not
  // tell the two apart, so the wait covers running calls of either.
  error_notify_ = std::move(next);
  // The old callback usually points into something about to be destroyed
  // (a server): no call of it may still be running once this returns.
  notify_idle_.wait(lock, [&] { return notify_calls_ == 0; });
}

errs::Result<std::shared_ptr<Logger>> New(Config cfg) {
  if (cfg.stderr_writer.empty()) cfg.stderr_writer = Writer::Stderr();
  // Colour needs both the caller's wish and a writer that takes it.
  cfg.color = cfg.color && cfg.stderr_writer.TakesColor();

  int fd = -1;
  if (!cfg.jsonl_path.empty()) {
    const std::filesystem::path parent = std::filesystem::path(cfg.jsonl_path).parent_path();
    // A bare file name has an empty parent and means the current directory: "a.jsonl" gives ".",
    // "logs/a.jsonl" gives "logs".
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (auto made = platform::EnsureDir(dir, 0700); !made) {
      return errs::Fail(errs::Error::Wrap("log: mkdir", made.error()));
    }
    // The log folder sits under a project folder: a planted link or FIFO at
    // the day's file is refused, never appended through.
    platform::UniqueFd opened;
    if (auto st = platform::RealEnv().OpenForAppend(cfg.jsonl_path, 0600, opened); !st) {
      return errs::Fail(errs::Error::Wrap("log", st.error()));
    }
    // Gives up ownership; from here the number belongs to the logger, whose destructor closes it.
    fd = opened.release();
  }

  std::shared_ptr<Logger> logger(new Logger());
  // Copied before cfg is moved from on the next line.
  logger->wstderr_ = cfg.stderr_writer;
  logger->cfg_ = std::move(cfg);
  logger->json_fd_ = fd;
  return logger;
}

namespace {

Installed& TheInstalled() {
  // Built on first use, and the language guarantees that threads arriving together get one
  // instance.
  static Installed* const installed = [] {
    auto* in = new Installed;
    Config start;
    start.level = Level::kInfo;
    start.console = true;
    start.color = false;
    start.stderr_writer = Writer::Stderr();
    // The result is taken unchecked: without a file path New skips both steps that can fail.
    in->logger = std::move(*New(std::move(start)));
    return in;
  }();
  return *installed;
}

}  // namespace

errs::Result<std::shared_ptr<Logger>> Init(Config cfg) {
  auto logger = New(std::move(cfg));
  // On failure the logger installed before stays in place.
  if (!logger) return logger;
  Installed& in = TheInstalled();
  std::unique_lock<std::shared_mutex> lock(in.mu);
  in.logger = *logger;
  // Stored while the lock is held, so two concurrent Init calls cannot leave the level of one with
  // the logger of the other. Relaxed order suffices because the number guards no other data, and
  // Emit tests its logger's own level again.
  detail::installed_level.store(static_cast<int>((*logger)->level()), std::memory_order_relaxed);
  return logger;
}

errs::Result<std::shared_ptr<Logger>> Init(Level level, std::string jsonl_path, bool console, bool color,
                                           Writer stderr_writer) {
  Config cfg;
  cfg.level = level;
  cfg.jsonl_path = std::move(jsonl_path);
  cfg.console = console;
  cfg.color = color;
  cfg.stderr_writer = std::move(stderr_writer);
  return Init(std::move(cfg));
}

std::shared_ptr<Logger> Default() {
  Installed& in = TheInstalled();
  std::shared_lock<std::shared_mutex> lock(in.mu);
  // Returns a counted copy, so a logger that Init replaces lives on until its last user lets go.
  return in.logger;
}

void detail::EmitInstalled(Level level, const kit::Context& ctx, std::string_view event, const Value* pairs,
                           size_t count) {
  // The temporary pointer lasts until Emit returns, which keeps the logger alive even if Init
  // swaps it during the call.
  Default()->Emit(level, ctx, event, pairs, count);
}

}  // namespace pelmo::log
