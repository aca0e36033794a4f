// The process-wide structured logger.
//
// Every record is a dotted lower-case event name ("agent.startup") with
// key/value pairs, written as one JSON line to the log file and, when the
// console is on, as one "HH:MM:SS.mmm [LEVEL] event k=v ..." line to a
// console writer. Records made under a context that carries a trace id or a
// span id start with "trace_id" and "span_id".
//
//   log::Info(ctx, "llm.retry", "attempt", 2, "wait", 1500ms, "err", err);
//
// Keys should be texts; any other key is written as an empty key in JSON and
// as its text on the console. A trailing key without a value is dropped.
// Values may be texts, integers, floating point numbers, switches (bool),
// errs::Error, std::chrono durations, std::filesystem::path, nlohmann::json
// values, or any type with `log::Value LogValue() const`.
//
// A record below the logger's level costs one comparison: no value is built
// and the context is not read. Logging never fails its caller; write errors
// are ignored. Everything here is safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/log/value.h"
#include "pkg/log/writer.h"

namespace pelmo::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn"/"warning", "error" in any case; anything else
// (blanks around a word included) is info.
Level ParseLevel(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// The form of console lines.
enum class ConsoleFormat {
  // "HH:MM:SS.mmm [LEVEL] event k=v ...".
  kTagged,
  // A daemon's plain lines, as Go's standard logger writes them:
  // "<prefix>YYYY/MM/DD HH:MM:SS[.uuuuuu] event k=v ...", local time, no
  // level. Control characters of the event and the pairs (a line break in a
  // text a client sent, say) are written escaped ("\n", "\x1b"), so that
  // every record stays one line and no record can forge another.
  kPlain,
};

struct Config {
  Level level = Level::kInfo;  // the lowest level written
  std::string jsonl_path;      // the log file; empty for none
  bool console = false;        // also write console lines
  bool color = false;          // coloured level tags (only ever on a terminal)
  Writer stderr_writer;        // the console writer; empty for standard error
  ConsoleFormat console_format = ConsoleFormat::kTagged;
  std::string console_prefix;        // kPlain: written first on every line
  bool console_microseconds = false;  // kPlain: ".uuuuuu" after the seconds
};

using ErrorNotify = std::function<void(std::string_view event)>;

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The configuration as applied: color is on only when it was asked for
  // and the console writer is a terminal; stderr_writer is never empty.
  const Config& config() const { return cfg_; }
  Level level() const { return cfg_.level; }

  template <typename... Args>
  void Debug(const kit::Context& ctx, std::string_view event, Args&&... args) const {
    Log(Level::kDebug, ctx, event, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(const kit::Context& ctx, std::string_view event, Args&&... args) const {
    Log(Level::kInfo, ctx, event, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(const kit::Context& ctx, std::string_view event, Args&&... args) const {
    Log(Level::kWarn, ctx, event, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(const kit::Context& ctx, std::string_view event, Args&&... args) const {
    Log(Level::kError, ctx, event, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Log(Level level, const kit::Context& ctx, std::string_view event, Args&&... args) const {
    if (level < cfg_.level) return;
    const std::array<Value, sizeof...(Args)> pairs{Value(std::forward<Args>(args))...};
    Emit(level, ctx, event, pairs.data(), pairs.size());
  }

  // Writes one record from already built pairs (key, value, key, value...).
  void Emit(Level level, const kit::Context& ctx, std::string_view event, const Value* pairs, size_t count) const;

  // Installs the callback that gets the event name of every error-level
  // record of this logger, after its lines were written, on the logging
  // thread and outside the logger's locks. An empty function removes it.
  // Returns only once no call of the callback it replaced is running, so
  // whatever that callback pointed to may be destroyed right after.
  // REQUIRES: not called from inside the callback.
  void SetErrorNotify(ErrorNotify fn);

 private:
  friend errs::Result<std::shared_ptr<Logger>> New(Config cfg);
  Logger() = default;

  Config cfg_;
  int json_fd_ = -1;            // -1: JSON records are discarded
  mutable std::mutex json_mu_;  // keeps JSON lines whole
  mutable std::mutex mu_;       // keeps console lines whole
  Writer wstderr_;
  mutable std::mutex notify_mu_;
  mutable std::condition_variable notify_idle_;  // notify_calls_ fell to 0
  mutable int notify_calls_ = 0;                 // callbacks running now
  std::shared_ptr<const ErrorNotify> error_notify_;
};

// A logger that is not installed. With a log file path, its directory is
// created (mode 0700, "log: mkdir: ..." on failure) and the file opened for
// appending, created with mode 0600 ("log: open <path>: ..." on failure);
// the file is never rotated and stays open for the logger's life.
errs::Result<std::shared_ptr<Logger>> New(Config cfg);

// New, then installs the logger for the whole process. On failure the
// installed logger stays as it was.
errs::Result<std::shared_ptr<Logger>> Init(Config cfg);
errs::Result<std::shared_ptr<Logger>> Init(Level level, std::string jsonl_path, bool console, bool color,
                                           Writer stderr_writer = {});

// The installed logger. Before any Init: level info, no log file, console
// lines on standard error without colour.
std::shared_ptr<Logger> Default();

namespace detail {

// The installed logger's level, readable without taking the lock.
extern std::atomic<int> installed_level;

inline bool Enabled(Level level) { return static_cast<int>(level) >= installed_level.load(std::memory_order_relaxed); }

void EmitInstalled(Level level, const kit::Context& ctx, std::string_view event, const Value* pairs, size_t count);

template <typename... Args>
void Log(Level level, const kit::Context& ctx, std::string_view event, Args&&... args) {
  if (!Enabled(level)) return;
  const std::array<Value, sizeof...(Args)> pairs{Value(std::forward<Args>(args))...};
  EmitInstalled(level, ctx, event, pairs.data(), pairs.size());
}

}  // namespace detail

// Log through the installed logger.
template <typename... Args>
void Debug(const kit::Context& ctx, std::string_view event, Args&&... args) {
  detail::Log(Level::kDebug, ctx, event, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(const kit::Context& ctx, std::string_view event, Args&&... args) {
  detail::Log(Level::kInfo, ctx, event, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(const kit::Context& ctx, std::string_view event, Args&&... args) {
  detail::Log(Level::kWarn, ctx, event, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(const kit::Context& ctx, std::string_view event, Args&&... args) {
  detail::Log(Level::kError, ctx, event, std::forward<Args>(args)...);
}

// ---- Trace and span ids -------------------------------------------------

// 16 lower-case hex digits from the cryptographic random source; also used
// for session and request ids. A failing random source aborts the process.
std::string NewTraceID();
// 8 lower-case hex digits, likewise.
std::string NewSpanID();

kit::Context WithTrace(const kit::Context& ctx, std::string id);
kit::Context WithSpan(const kit::Context& ctx, std::string id);
// The carried id, or empty text.
std::string TraceID(const kit::Context& ctx);
std::string SpanID(const kit::Context& ctx);

// ctx and its trace id when it carries one; else a derived context with a
// new trace id, and that id.
std::pair<kit::Context, std::string> EnsureTrace(const kit::Context& ctx);

// Ends a span: a debug record "span.end" with "phase", "duration_ms" (whole
// milliseconds since the span started) and then the pairs given.
class SpanEnd {
 public:
  SpanEnd(kit::Context ctx, std::string phase)
      : ctx_(std::move(ctx)), phase_(std::move(phase)), start_(std::chrono::steady_clock::now()) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    if (!detail::Enabled(Level::kDebug)) return;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    Debug(ctx_, "span.end", "phase", phase_, "duration_ms", ms, std::forward<Args>(args)...);
  }

 private:
  kit::Context ctx_;
  std::string phase_;
  std::chrono::steady_clock::time_point start_;
};

// A derived context with a new span id (replacing an outer one for records
// under it), after a debug record "span.start" with "phase"; and the
// function that ends the span.
//
//   auto [sctx, end] = log::Span(ctx, "compact");
//   ...
//   end("tokens", n);
std::pair<kit::Context, SpanEnd> Span(const kit::Context& ctx, std::string_view phase);

}  // namespace pelmo::log
