/*
 * Checks a JSON text in one recursive pass and notes where the image strings lie, without building
 * a tree. DataScanner moves a single cursor forward; its grammar methods consume what they match,
 * and the first mismatch fails the whole scan. Value hands a role down to nested values, so that
 * only objects directly inside the top-level "data" array yield entries. ScanImageData runs the
 * pass and returns views that need the caller's text to stay alive; UnescapeJSONString later turns
 * such a view into text of its own.
 */
#include "pkg/llm/media/openai_scan.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace pelmo::media::internal {
namespace {

using json = nlohmann::json;

class DataScanner {
 public:
  explicit DataScanner(std::string_view text) : s_(text) {}

  // False when the text is not one JSON value (with blanks around it).
  bool Scan() {
    Blank();
    if (!Value(0, Role::kTop)) return false;
    Blank();
    // Anything left after the value is an error, so "{} x" is refused.
    return i_ == s_.size();
  }
  bool saw_data = false;  // a "data" array at the top level
  std::vector<ImageDataEntry> entries;

 private:
  enum class Role { kTop, kDataArray, kEntry, kOther };
  // Bounds the recursion of Value, and with it the stack a hostile or broken body can use. The top
  // value has depth 0, and one at depth 129 is refused.
  static constexpr int kMaxDepth = 128;

  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // On a mismatch only blanks are consumed, so a caller can try ',' and then the closing bracket
  // at the same place.
  bool Eat(char c) {
    Blank();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Expects the cursor on the opening quote and skips no blanks itself. On success raw excludes
  // both quotes, escapes are left as written, and the cursor stands after the closing quote.
  bool String(std::string_view* raw, bool* escaped) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t start = ++i_;
    bool esc = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        esc = true;
        if (++i_ >= s_.size()) return false;
        if (s_[i_] == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(s_[i_]) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    if (i_ >= s_.size()) return false;
    if (raw) *raw = s_.substr(start, i_ - start);
    if (escaped) *escaped = esc;
    ++i_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }
  // JSON's number: an optional minus, 0 or digits not led by 0, then an
  // optional fraction and exponent, each with at least one digit.
  bool Number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // After a leading 0 no more digits are taken. For "01" this returns true with the cursor on
    // the 1, which the caller then rejects as neither a comma nor an end.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool Value(int depth, Role role) {
    if (depth > kMaxDepth) return false;
    Blank();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': {
        ++i_;
        if (Eat('}')) return true;
        do {
          Blank();
          std::string_view key;
          if (!String(&key, nullptr) || !Eat(':')) return false;
          Blank();
          Role inner = Role::kOther;
          if (role == Role::kTop && key == "data") {
            // A repeated member replaces the earlier one, as in a decoder.
            inner = Role::kDataArray;
            saw_data = false;
            entries.clear();
          }
          // The cursor must already be on a quote; a null or a number under these keys goes to
          // Value and is only checked.
          if (role == Role::kEntry && (key == "b64_json" || key == "url") && i_ < s_.size() && s_[i_] == '"') {
            ImageDataEntry& e = entries.back();
            if (!(key == "url" ? String(&e.url, &e.url_escaped) : String(&e.b64, &e.b64_escaped))) return false;
            // In a do-while, continue jumps to the Eat(',') test, so the next member is still
            // read.
            continue;
          }
          if (!Value(depth + 1, inner)) return false;
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        ++i_;
        if (role == Role::kDataArray) saw_data = true;
        if (Eat(']')) return true;
        do {
          Blank();
          Role inner = Role::kOther;
          // Non-objects in the array are checked but get no entry: [1,{}] gives one. The entry is
          // added before its members are read, since they write to entries.back().
          if (role == Role::kDataArray && i_ < s_.size() && s_[i_] == '{') {
            entries.emplace_back();
            inner = Role::kEntry;
          }
          if (!Value(depth + 1, inner)) return false;
        } while (Eat(','));
        return Eat(']');
      }
      case '"':
        return String(nullptr, nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Also catches stray characters: in "[1,]" the ']' arrives here, has no digits and fails
        // the scan.
        return Number();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<ImageData> ScanImageData(std::string_view body) {
  DataScanner scan(body);
  if (!scan.Scan()) return std::nullopt;
  return ImageData{scan.saw_data, std::move(scan.entries)};
}

// The text of a raw JSON string's contents (rare: vendors write Base64 and
// addresses without escapes, some escape "/").
std::string UnescapeJSONString(std::string_view raw, bool escaped) {
  if (!escaped) return std::string(raw);
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  const json v = json::parse(quoted, nullptr, false);
  // Text the decoder refuses, such as half a surrogate pair, comes back raw instead of failing.
  // Normally a\/b becomes a/b.
  return v.is_string() ? v.get<std::string>() : std::string(raw);
}

}  // namespace pelmo::media::internal
