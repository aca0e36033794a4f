// Strict, non-crashing JSON reading for the records of this package, in the
// manner of Go's decoder: unknown keys are ignored, a missing or null key
// leaves the field empty, and a value of the wrong type is an error that names
// the key path ("content[1].tool_use.id: type must be string, but is number").
//
// Private to pkg/llm: included by .cpp files only (it pulls in json.hpp).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace pelmo::llm::jsonutil {

// Deeper trees are refused: decoding and dumping recurse once per level.
inline constexpr int kMaxDepth = 512;

// Thrown by the readers; turned into an error value (or a nlohmann exception
// for from_json) at the public entry points.
struct DecodeFailure {
  std::string path;  // "" for the value itself
  std::string reason;

  std::string Text() const { return path.empty() ? reason : path + ": " + reason; }
};

// "key" + "[2].type" -> "key[2].type"; "key" + "type" -> "key.type".
inline std::string JoinPath(std::string_view prefix, const std::string& path) {
  std::string out(prefix);
  if (!path.empty()) {
    if (path.front() != '[') out += '.';
    out += path;
  }
  return out;
}

template <typename J>
std::string TypeReason(std::string_view want, const J& j) {
  return "type must be " + std::string(want) + ", but is " + j.type_name();
}

// nlohmann's exception texts start with "[json.exception.<kind>.<id>] ".
inline std::string StripExceptionPrefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// True when the record's fields should be read; false for null (the record
// stays empty, as Go leaves it).
template <typename J>
bool RequireObject(const J& j) {
  if (j.is_null()) return false;
  if (!j.is_object()) throw DecodeFailure{"", TypeReason("object", j)};
  return true;
}

// The value under key, or nullptr when missing or null.
template <typename J>
const J* Find(const J& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename J>
void ReadString(const J& j, const char* key, std::string& out) {
  const J* v = Find(j, key);
  if (!v) return;
  if (!v->is_string()) throw DecodeFailure{key, TypeReason("string", *v)};
  out = v->template get_ref<const std::string&>();
}

template <typename J>
void ReadBool(const J& j, const char* key, bool& out) {
  const J* v = Find(j, key);
  if (!v) return;
  if (!v->is_boolean()) throw DecodeFailure{key, TypeReason("boolean", *v)};
  out = v->template get<bool>();
}

template <typename J>
void ReadInt(const J& j, const char* key, int64_t& out) {
  const J* v = Find(j, key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    const auto u = v->template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw DecodeFailure{key, "number " + std::to_string(u) + " overflows int64"};
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) throw DecodeFailure{key, TypeReason("integer", *v)};
  out = v->template get<int64_t>();
}

// Compact text of a value; invalid UTF-8 becomes U+FFFD instead of throwing.
template <typename J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Raw JSON under key, as compact text; "" when missing or null.
template <typename J>
void ReadRaw(const J& j, const char* key, std::string& out) {
  const J* v = Find(j, key);
  out = v ? Dump(*v) : std::string();
}

// decode(element, out) for each element of the array under key.
template <typename J, typename T, typename Fn>
void ReadList(const J& j, const char* key, std::vector<T>& out, Fn&& decode) {
  const J* v = Find(j, key);
  if (!v) return;
  if (!v->is_array()) throw DecodeFailure{key, TypeReason("array", *v)};
  out.clear();
  out.reserve(v->size());
  size_t i = 0;
  for (const auto& item : *v) {
    try {
      decode(item, out.emplace_back());
    } catch (DecodeFailure& f) {
      f.path = JoinPath(std::string(key) + "[" + std::to_string(i) + "]", f.path);
      throw;
    }
    ++i;
  }
}

template <typename J, typename T, typename Fn>
void ReadOptional(const J& j, const char* key, std::optional<T>& out, Fn&& decode) {
  const J* v = Find(j, key);
  if (!v) return;
  try {
    decode(*v, out.emplace());
  } catch (DecodeFailure& f) {
    f.path = JoinPath(key, f.path);
    throw;
  }
}

// Throws DecodeFailure when the tree nests deeper than kMaxDepth. Iterative,
// so a deep tree cannot exhaust the stack here.
template <typename J>
void CheckDepth(const J& root) {
  std::vector<std::pair<const J*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= kMaxDepth) {
      throw DecodeFailure{"", "nesting exceeds " + std::to_string(kMaxDepth) + " levels"};
    }
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
}

// Parses text (key order kept), refusing trees deeper than kMaxDepth.
// The error is the parser's message without nlohmann's prefix.
inline tl::expected<nlohmann::ordered_json, std::string> Parse(std::string_view text) {
  using J = nlohmann::ordered_json;
  struct TooDeep {};
  const J::parser_callback_t limit = [](int depth, J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return J::parse(text, limit);
  } catch (const TooDeep&) {
    return tl::unexpected("nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  } catch (const J::exception& e) {
    return tl::unexpected(StripExceptionPrefix(e.what()));
  }
}

// A raw JSON text as a value to embed: null for "", the parsed value for
// valid JSON, and the text itself as a JSON string otherwise (a call's
// arguments cut off mid-stream must still be saved, not lost).
inline nlohmann::ordered_json RawValue(const std::string& text) {
  if (text.empty()) return nullptr;
  auto parsed = Parse(text);
  if (parsed) return std::move(*parsed);
  return text;
}

}  // namespace pelmo::llm::jsonutil
