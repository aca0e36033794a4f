// Errors are values: every fallible call returns Result<T> and nothing throws
// across a module boundary.
//
// An Error is either a structured record (kind, operation, message, optional
// cause) or a plain text that may wrap a cause with a context prefix
// ("load config: <cause>"). Plain errors count as kind internal. Errors are
// immutable and share their cause chain, so copying one is cheap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace pelmo::errs {

// The class of a failure; callers branch on it (retry, report, ...).
enum class Kind {
  kInternal,
  kConfig,
  kInvalidInput,
  kNotFound,
  kNetwork,
  kRateLimit,
  kAuth,
  kContextTooLong,
  kProtocol,
};

// "internal", "config", "invalid_input", ...
std::string_view KindName(Kind kind);

// The identity of a well-known error that callers test for with Is(), like a
// sentinel error value. Compared by address, so define each one once.
struct Sentinel {
  std::string_view text;
};
inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel kClosed{"channel closed"};
inline constexpr Sentinel kEOF{"EOF"};

class Error {
 public:
  // An empty plain error. Prefer the named constructors.
  Error();

  // A structured record without a cause: "kind: op: msg" ("kind: msg" when op is empty).
  static Error New(Kind kind, std::string op, std::string msg);
  // A structured record wrapping a cause: "kind: op: msg: cause".
  static Error Wrap(Kind kind, std::string op, Error cause, std::string msg);
  // A plain text error (kind internal).
  static Error Plain(std::string msg);
  // A plain error that wraps a cause under a context prefix: "prefix: cause".
  static Error Wrap(std::string prefix, Error cause);
  // The error of a sentinel; Is(err, sentinel) holds for it and for every error wrapping it.
  static Error Of(const Sentinel& sentinel);
  // The same for a sentinel that stands for a family of failures, each of
  // which says what it was: the error reads text instead of the sentinel's own.
  static Error Of(const Sentinel& sentinel, std::string text);

  // The full text, cause included.
  std::string Text() const;
  // Same as Text(); reads well in fmt calls and tests.
  std::string message() const { return Text(); }

  bool IsRecord() const { return record_; }
  // The record's own kind; kInternal for plain errors.
  Kind kind() const { return kind_; }
  const std::string& op() const { return op_; }
  const std::string& msg() const { return msg_; }
  const std::string& trace_id() const { return trace_id_; }
  const Sentinel* sentinel() const { return sentinel_; }
  // The wrapped cause, or nullptr.
  const Error* Unwrap() const { return cause_.get(); }

  // A copy carrying a trace id (never part of the text).
  Error WithTraceID(std::string trace_id) const;

 private:
  bool record_ = false;
  Kind kind_ = Kind::kInternal;
  std::string op_;
  std::string trace_id_;
  std::shared_ptr<const Error> cause_;
  std::string msg_;
  const Sentinel* sentinel_ = nullptr;
};

// The kind of the first structured record along the cause chain; kInternal when there is none.
Kind KindOf(const Error& err);
// True exactly when KindOf gives kNetwork or kRateLimit.
bool IsRetryable(const Error& err);
// True when the error or any cause along its chain is that sentinel.
bool Is(const Error& err, const Sentinel& sentinel);
// True when the error or any cause along its chain is a record of that kind.
bool Is(const Error& err, Kind kind);
// The first structured record along the chain, or nullptr.
const Error* AsRecord(const Error& err);

// A plain error from a fmt format: errs::Errorf("no such session {}", id).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Plain(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// return errs::Fail(err); in a function returning Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string msg) { return tl::unexpected<Error>(Error::Plain(std::move(msg))); }

}  // namespace pelmo::errs

template <>
struct fmt::formatter<pelmo::errs::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const pelmo::errs::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
