/*
 * Turns quoted numbers and booleans in a tool's JSON arguments into the types the tool's schema
 * declares. CoerceArgsBySchema looks at the top-level string members, picks one target type for
 * each and hands the trimmed text to the matching converter. A converter that returns false has
 * left its output untouched, and the member then stays a string.
 */
#include "pkg/tools/builtin/coerce.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::tools::builtin {

namespace {

using nlohmann::ordered_json;

// The direct integer parse comes first because it is exact: 9007199254740993 would be rounded if
// it went through a double. Comparing end with the string's full size refuses trailing text such
// as "12px".
bool ToInteger(const std::string& s, ordered_json& out) {
  if (s.empty()) return false;
  // The library sets errno on a range error but does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == 0 && end == s.c_str() + s.size()) {
    out = static_cast<int64_t>(v);
    return true;
  }
  // "1e3" and "640.0" are whole numbers too; "640.5" and values out of the
  // 64-bit range are not.
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(d)) return false;
  // The upper bound is excluded because 2^63 does not fit in int64_t and casting it would be
  // undefined; the lower bound, -2^63, does fit. "9223372036854775808" fails the first parse,
  // becomes exactly 2^63 here and is refused.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0 || d != std::trunc(d)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool ToNumber(const std::string& s, ordered_json& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod also accepts "nan" and "inf", which JSON cannot express, hence the isfinite test.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Letter case is ignored, so "TRUE" works, while "1" and "yes" remain strings.
bool ToBool(const std::string& text, ordered_json& out) {
  const std::string s = textutil::ToLower(text);
  if (s == "true") {
    out = true;
  } else if (s == "false") {
    out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// If either text is not a JSON object, or the schema has no properties object, the input is
// returned as it came. The ordered JSON type keeps the members in the caller's order when the
// result is written out again.
std::string CoerceArgsBySchema(std::string_view raw, std::string_view schema) {
  ordered_json args = jsonkit::ParseOrDiscarded<ordered_json>(raw);
  if (args.is_discarded() || !args.is_object()) return std::string(raw);
  const ordered_json doc = jsonkit::ParseOrDiscarded<ordered_json>(schema);
  if (doc.is_discarded() || !doc.is_object()) return std::string(raw);
  auto props = doc.find("properties");
  if (props == doc.end() || !props->is_object()) return std::string(raw);
  bool changed = false;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!it->is_string()) continue;
    auto prop = props->find(it.key());
    if (prop == props->end() || !prop->is_object()) continue;
    auto type = prop->find("type");
    if (type == prop->end()) continue;
    // "type" may be one name or a list of names; integer is tried before
    // number, number before boolean, whatever the list's order, and only the
    // first of them that the list holds.
    bool has_integer = false, has_number = false, has_boolean = false;
    auto note = [&](const ordered_json& name) {
      if (!name.is_string()) return;
      const auto& n = name.get_ref<const std::string&>();
      has_integer |= n == "integer";
      has_number |= n == "number";
      has_boolean |= n == "boolean";
    };
    if (type->is_array()) {
      for (const auto& name : *type) note(name);
    } else {
      note(*type);
    }
    const std::string text(textutil::TrimSpace(it->get_ref<const std::string&>()));
    ordered_json converted;
    // There is no second try with another type: for ["integer","number"] the text "2.5" fails as
    // an integer and stays a string.
    const bool ok = has_integer   ? ToInteger(text, converted)
                    : has_number  ? ToNumber(text, converted)
                    : has_boolean ? ToBool(text, converted)
                                  : false;
    if (ok) {
      *it = std::move(converted);
      changed = true;
    }
  }
  // Returning the original text keeps its spacing and number formatting when nothing was
  // converted.
  if (!changed) return std::string(raw);
  return jsonkit::Dump(args);
}

}  // namespace pelmo::tools::builtin
