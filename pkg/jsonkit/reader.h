// Strict, non-throwing reading of JSON records, in the manner of Go's
// decoder: unknown keys are ignored, a missing or null key leaves the field
// as it was, and a value of the wrong type is an error that names the key
// path ("content[1].tool_use.id: type must be string, but is number").
//
// For .cpp files only: it pulls in nlohmann/json.hpp. Works with both
// nlohmann::json and nlohmann::ordered_json.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace pelmo::jsonkit {

// Deeper trees are refused: decoding and dumping recurse once per level.
inline constexpr int kMaxDepth = 512;

// Where reading failed and why. path is "" for the value itself.
struct FieldError {
  std::string path;
  std::string reason;

  std::string Text() const { return path.empty() ? reason : path + ": " + reason; }
};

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

// Compact text of a value; invalid UTF-8 becomes U+FFFD instead of throwing.
template <typename J>
std::string Dump(const J& j, int indent = -1) {
  return j.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Reads one value and its fields. The first failure is kept and every read
// after it does nothing, so a decoder reads its fields one after the other
// and its caller looks at error() once. Readers of nested values (Field,
// List, Optional, Each) share their parent's error and report paths from the
// root reader.
//
// A reader refers to its value and parent: it must not outlive either. Not
// copyable (a child refers to its parent).
template <typename J>
class Reader {
 public:
  explicit Reader(const J& value) : value_(&value), error_(&own_error_) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const J& value() const { return *value_; }
  bool ok() const { return !error_->has_value(); }
  // The first failure, if any.
  const std::optional<FieldError>& error() const { return *error_; }

  // Records a failure at this value; ignored after an earlier one.
  void Fail(std::string reason) {
    if (error_->has_value()) return;
    *error_ = FieldError{Path(), std::move(reason)};
  }

  // True when the fields should be read: false for null (the record stays
  // empty, as Go leaves it), false and a failure for anything but an object.
  bool Object() {
    if (!ok() || value_->is_null()) return false;
    if (!value_->is_object()) {
      Fail(TypeReason("object", *value_));
      return false;
    }
    return true;
  }

  // The value itself into out; null leaves out as it was.
  void Get(std::string& out) {
    if (!ok() || value_->is_null()) return;
    if (!value_->is_string()) return Fail(TypeReason("string", *value_));
    out = value_->template get_ref<const std::string&>();
  }

  void Get(bool& out) {
    if (!ok() || value_->is_null()) return;
    if (!value_->is_boolean()) return Fail(TypeReason("boolean", *value_));
    out = value_->template get<bool>();
  }

  void Get(int64_t& out) {
    if (!ok() || value_->is_null()) return;
    if (value_->is_number_unsigned()) {
      const auto u = value_->template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail("number " + std::to_string(u) + " overflows int64");
      }
      out = static_cast<int64_t>(u);
      return;
    }
    if (!value_->is_number_integer()) return Fail(TypeReason("integer", *value_));
    out = value_->template get<int64_t>();
  }

  void Get(double& out) {
    if (!ok() || value_->is_null()) return;
    if (!value_->is_number()) return Fail(TypeReason("number", *value_));
    out = value_->template get<double>();
  }

  // A list of texts; a null element reads as "".
  void Get(std::vector<std::string>& out) {
    Elements(out, [](Reader& item, std::string& s) { item.Get(s); });
  }

  // The field under key into out (any type Get takes); a missing or null
  // field leaves out as it was.
  template <typename T>
  void Get(std::string_view key, T& out) {
    Field(key, [&](Reader& field) { field.Get(out); });
  }

  // The raw JSON under key as compact text; "" when missing or null.
  void Raw(std::string_view key, std::string& out) {
    if (!ok()) return;
    const J* v = Find(key);
    out = v ? Dump(*v) : std::string();
  }

  // read(Reader& field) for the value under key, when present and not null.
  template <typename Fn>
  void Field(std::string_view key, Fn&& read) {
    if (!ok()) return;
    const J* v = Find(key);
    if (!v) return;
    Reader field(*v, this, key, 0);
    read(field);
  }

  // decode(Reader& element, T& item) for each element of the array under
  // key; out is replaced when the array is present.
  template <typename T, typename Fn>
  void List(std::string_view key, std::vector<T>& out, Fn&& decode) {
    Field(key, [&](Reader& field) { field.Elements(out, decode); });
  }

  // The same for this value as the array.
  template <typename T, typename Fn>
  void Elements(std::vector<T>& out, Fn&& decode) {
    if (!ok() || value_->is_null()) return;
    if (!value_->is_array()) return Fail(TypeReason("array", *value_));
    out.clear();
    out.reserve(value_->size());
    size_t i = 0;
    for (const auto& item : *value_) {
      Reader element(item, this, {}, i++);
      decode(element, out.emplace_back());
      if (!ok()) return;
    }
  }

  // decode(Reader& field, T& value) into a fresh value under key, when
  // present and not null.
  template <typename T, typename Fn>
  void Optional(std::string_view key, std::optional<T>& out, Fn&& decode) {
    Field(key, [&](Reader& field) { decode(field, out.emplace()); });
  }

  // fn(const std::string& key, Reader& field) for every member of this object
  // in order, nulls included (for decoders that match keys themselves).
  template <typename Fn>
  void Each(Fn&& fn) {
    if (!Object()) return;
    for (auto it = value_->begin(); it != value_->end() && ok(); ++it) {
      Reader field(*it, this, it.key(), 0);
      fn(it.key(), field);
    }
  }

 private:
  Reader(const J& value, Reader* parent, std::string_view key, size_t index)
      : value_(&value), parent_(parent), key_(key), index_(index), error_(parent->error_) {}

  // The value under key, or nullptr when it is missing or null.
  const J* Find(std::string_view key) const {
    if (!value_->is_object()) return nullptr;
    const auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  // "turns[2].id": keys joined by dots, indexes in brackets.
  std::string Path() const {
    if (!parent_) return {};
    std::string out = parent_->Path();
    if (key_.data() == nullptr) {
      out += "[" + std::to_string(index_) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += key_;
    }
    return out;
  }

  const J* value_;
  Reader* parent_ = nullptr;
  std::string_view key_;  // null data for an array element
  size_t index_ = 0;
  std::optional<FieldError> own_error_;
  std::optional<FieldError>* error_;
};

// Decodes a whole value with decode(Reader&, T&); the first failure as an
// error value.
template <typename T, typename J, typename Fn>
tl::expected<T, FieldError> Read(const J& value, Fn&& decode) {
  Reader<J> reader(value);
  T out{};
  decode(reader, out);
  if (reader.error()) return tl::unexpected(*reader.error());
  return out;
}

// A failure when the tree nests deeper than kMaxDepth. Iterative, so a deep
// tree cannot exhaust the stack here.
template <typename J>
std::optional<FieldError> CheckDepth(const J& root) {
  std::vector<std::pair<const J*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= kMaxDepth) {
      return FieldError{"", "nesting exceeds " + std::to_string(kMaxDepth) + " levels"};
    }
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return std::nullopt;
}

// decode(Reader<J>&, T&) over j into out; the first failure, if any.
template <typename J, typename T, typename Fn>
std::optional<FieldError> DecodeInto(const J& j, T& out, Fn&& decode) {
  Reader<J> reader(j);
  decode(reader, out);
  return reader.error();
}

// The body of a from_json: refuses trees deeper than kMaxDepth (a tree parsed
// by someone else may be arbitrarily deep, and decoding and dumping recurse),
// decodes into a fresh value, and on failure throws the type_error nlohmann's
// callers expect, leaving v as it was.
template <typename J, typename T, typename Fn>
void FromJSON(const J& j, T& v, Fn&& decode) {
  T out{};
  auto failure = CheckDepth(j);
  if (!failure) failure = DecodeInto(j, out, decode);
  if (failure) throw nlohmann::json::type_error::create(302, failure->Text(), nullptr);
  v = std::move(out);
}

// Parses text, refusing trees deeper than kMaxDepth. The error is the
// parser's message without nlohmann's prefix.
template <typename J = nlohmann::ordered_json>
tl::expected<J, std::string> Parse(std::string_view text) {
  struct TooDeep {};
  const typename J::parser_callback_t limit = [](int depth, typename J::parse_event_t event, J&) {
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
  } catch (const typename J::exception& e) {
    return tl::unexpected(StripExceptionPrefix(e.what()));
  }
}

// J::parse(text, nullptr, false): the value, or the discarded value when the
// text is not one JSON value. No depth limit (unlike Parse).
template <typename J = nlohmann::ordered_json>
J ParseOrDiscarded(std::string_view text) {
  return J::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The body of a record's DecodeJSON: parses text (depth-limited) and decodes
// it with decode(Reader<ordered_json>&, T&) into a fresh value; the parser's
// message or the first failure's text otherwise.
template <typename T, typename Fn>
tl::expected<T, std::string> DecodeText(std::string_view text, Fn&& decode) {
  auto parsed = Parse(text);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  T out{};
  if (auto failure = DecodeInto(*parsed, out, decode)) return tl::unexpected(failure->Text());
  return out;
}

// The body of a record's EncodeJSON: its to_json(ordered_json&, const T&) as
// compact text.
template <typename T>
std::string EncodeText(const T& value) {
  const nlohmann::ordered_json j = value;
  return Dump(j);
}

// Parsing and dumping are the costliest code nlohmann generates; they are
// compiled once, in reader.cpp, instead of in every file that reads records.
extern template tl::expected<nlohmann::json, std::string> Parse<nlohmann::json>(std::string_view);
extern template tl::expected<nlohmann::ordered_json, std::string> Parse<nlohmann::ordered_json>(std::string_view);
extern template nlohmann::json ParseOrDiscarded<nlohmann::json>(std::string_view);
extern template nlohmann::ordered_json ParseOrDiscarded<nlohmann::ordered_json>(std::string_view);
extern template std::string Dump<nlohmann::json>(const nlohmann::json&, int);
extern template std::string Dump<nlohmann::ordered_json>(const nlohmann::ordered_json&, int);

// The string member key of obj; empty when obj is not an object or the
// member is missing or not a string. For lenient request parameters, where
// an absent and a mistyped value mean the same ("not given"); records that
// must report a wrong type use Reader instead.
template <typename J>
std::string StringMember(const J& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->template get<std::string>() : std::string();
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

}  // namespace pelmo::jsonkit
