// The value of one key or value in a record's key/value pairs: a small
// type-erased holder, so the logging templates stay thin and the formatting
// lives in one place.
//
// A Value may refer to its argument (texts, JSON values) instead of copying
// it; it is only meant to live for the logging call that made it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/errs/errs.h"

namespace pelmo::log {

class Value;

// A type that knows how to log itself: `Value LogValue() const`. Called only
// for records that are written.
template <typename T>
concept LogValuer = requires(const T& t) {
  { t.LogValue() } -> std::same_as<Value>;
};

class Value {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kDuration, kJson, kOrderedJson };

  Value(std::string_view text) : kind_(Kind::kText), view_(text) {}
  Value(const char* text) : kind_(Kind::kText), view_(text ? text : "") {}
  Value(const std::string& text) : kind_(Kind::kText), view_(text) {}
  Value(std::string&& text) : kind_(Kind::kText), owned_(std::move(text)), owns_(true) {}
  // Templates, so that pointers and unscoped enums do not silently turn
  // into a switch or a character; they do not compile.
  template <std::same_as<char> C>
  Value(C c) : kind_(Kind::kText), owned_(1, c), owns_(true) {}
  template <std::same_as<bool> B>
  Value(B b) : kind_(Kind::kBool) {
    num_.b = b;
  }

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      num_.i = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      num_.u = static_cast<uint64_t>(v);
    }
  }

  template <std::floating_point T>
  Value(T v) : kind_(Kind::kFloat) {
    num_.f = static_cast<double>(v);
  }

  // JSON: whole nanoseconds; console: Go's duration text ("1.5s").
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : kind_(Kind::kDuration) {
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  Value(const errs::Error& err) : kind_(Kind::kText), owned_(err.Text()), owns_(true) {}
  Value(const std::filesystem::path& path) : kind_(Kind::kText), owned_(path.string()), owns_(true) {}

  // Only JSON values themselves, never other types converted into a
  // temporary JSON value that would not outlive this Value.
  template <typename J>
  requires std::same_as<std::remove_cvref_t<J>, nlohmann::json> Value(J&& j) : kind_(Kind::kJson), json_(&j) {}
  template <typename J>
  requires std::same_as<std::remove_cvref_t<J>, nlohmann::ordered_json> Value(J&& j)
      : kind_(Kind::kOrderedJson), json_(&j) {}

  template <LogValuer T>
  Value(const T& v) : Value(v.LogValue()) {}

  Kind kind() const { return kind_; }
  // REQUIRES: kind() == kText.
  std::string_view text() const { return owns_ ? std::string_view(owned_) : view_; }
  int64_t int_value() const { return num_.i; }
  uint64_t uint_value() const { return num_.u; }
  double float_value() const { return num_.f; }
  bool bool_value() const { return num_.b; }
  std::chrono::nanoseconds duration_value() const { return std::chrono::nanoseconds(num_.i); }
  // REQUIRES: kind() is kJson or kOrderedJson; points to the one of that kind.
  const void* json_value() const { return json_; }

  // The default text form: texts as they are, numbers and durations as Go
  // prints them, JSON values compact (a JSON string without its quotes).
  std::string ToText() const;
  // The JSON form of the value (invalid UTF-8 replaced by U+FFFD).
  std::string ToJSON() const;

 private:
  Kind kind_ = Kind::kText;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } num_{};
  std::string_view view_;
  std::string owned_;
  bool owns_ = false;
  const void* json_ = nullptr;
};

}  // namespace pelmo::log
