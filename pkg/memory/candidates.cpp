// Decoding what the extractor's model answers: the first JSON array of the
// reply, each element leniently as a candidate fact, and the bar a template
// sets. The reply is outside input: any bytes give candidates or an error.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/memory/extractor.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::memory {
namespace {

// Covers the basic CJK Unified Ideographs block only; kana, hangul and the extension blocks fall
// outside it and turn into underscores in a slug.
bool IsCJKIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

// The JSON value as text: strings as they are, null as empty; anything else
// is a decode error, as a strict decoder of string fields would give.
errs::Result<std::string> StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return errs::Fail(errs::Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  }
  return it->get<std::string>();
}

}  // namespace

// Scans from the first '[' to the bracket that closes it, counting depth outside strings only, so
// a ']' inside quotes does not end the array: from ok ["a]"] [1] it takes ["a]"]. Braces are not
// checked; that is left to the JSON parser. An array that never closes gives nullopt. The result
// is a view into text and must not outlive it.
std::optional<std::string_view> FirstJSONArray(std::string_view text) {
  size_t start = text.find('[');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

// Maps confidence words to numbers and reads other text as a decimal. The word table comes first,
// so "1" gives 0.9, while "0.7" is parsed and gives 0.7. Text that is neither gives 0, which
// ParseCandidates takes as unknown, not as low.
double ConfidenceFromText(std::string_view text) {
  std::string s = textutil::ToLower(textutil::TrimSpace(text));
  if (s == "0" || s == "none") return 0;
  if (s == "1" || s == "high" || s == "very high" || s == "very_high") return 0.9;
  if (s == "med" || s == "medium" || s == "moderate") return 0.5;
  if (s == "low") return 0.2;
  if (s == "very low" || s == "very_low") return 0.1;
  if (s.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The number has to fill the whole text and be finite: "0.8x" stops at the x and "1e999"
  // overflows to infinity, so both give 0.
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return 0;
  return v;
}

std::vector<std::string> SplitKeywords(std::string_view text) {
  static const std::string_view kSeps[] = {",", ";", "|", "、", "，", "；"};
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t(textutil::TrimSpace(cur));
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    bool sep = false;
    for (std::string_view s : kSeps) {
      if (text.substr(i, s.size()) == s) {
        flush();
        i += s.size();
        sep = true;
        break;
      }
    }
    if (!sep) cur += text[i++];
  }
  flush();
  return out;
}

// Builds a name from field and value, such as "lang" and "Go!" to "lang__go": the value gives
// "go_", and the trailing underscore is trimmed at the end. The field is used as it stands; only
// the value is lower-cased.
std::string CandidateSlug(std::string_view field, std::string_view value) {
  std::string lower = textutil::ToLower(textutil::TrimSpace(value));
  std::string slug = std::string(field) + "__";
  std::string_view rest = lower;
  // The limit counts code points of the value, not bytes, so a long CJK value is not cut inside a
  // character.
  for (int n = 0; n < 40 && !rest.empty(); ++n) {
    auto d = textutil::DecodeRune(rest);
    char32_t r = d.rune;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || IsCJKIdeograph(r)) {
      textutil::AppendRune(slug, r);
    } else {
      slug += '_';
    }
    rest.remove_prefix(std::max<size_t>(d.width, 1));
  }
  size_t b = slug.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = slug.find_last_not_of('_');
  return slug.substr(b, e - b + 1);
}

errs::Result<std::vector<CandidateFact>> DecodeCandidates(std::string_view reply) {
  std::vector<CandidateFact> out;
  auto array = FirstJSONArray(reply);
  if (!array) return out;
  auto fail = [&](const std::string& why) {
    return errs::Fail(errs::Error::Plain(fmt::format("decode candidates: {} (text={})", why, textutil::Quote(*array))));
  };
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(*array, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail("invalid JSON array");
  for (const auto& el : doc) {
    if (el.is_null()) continue;  // decodes to an empty fact, which no bar keeps
    if (!el.is_object()) return fail(fmt::format("json: cannot unmarshal {} into a candidate object", el.type_name()));
    CandidateFact c;
    for (auto [key, dst] : {std::pair{"field", &c.field}, std::pair{"name", &c.name}, std::pair{"value", &c.value},
                            std::pair{"kind", &c.kind}}) {
      auto s = StringMember(el, key);
      if (!s) return fail(s.error().Text());
      *dst = std::move(*s);
    }
    if (auto it = el.find("confidence"); it != el.end()) {
      if (it->is_number()) {
        c.confidence = it->get<double>();
      } else if (it->is_string()) {
        c.confidence = ConfidenceFromText(it->get<std::string>());
      }
    }
    if (auto it = el.find("keywords"); it != el.end()) {
      if (it->is_array()) {
        bool all_strings = std::all_of(it->begin(), it->end(), [](const auto& k) { return k.is_string(); });
        // One element that is not a string drops the whole keyword list; the fact itself is still
        // kept.
        if (all_strings) {
          for (const auto& k : *it) c.keywords.push_back(k.get<std::string>());
        }
      } else if (it->is_string()) {
        c.keywords = SplitKeywords(it->get<std::string>());
      }
    }
    c.kind = textutil::ToLower(textutil::TrimSpace(c.kind));
    // A missing or unknown kind is derived from the confidence: 0.9 gives stated, 0.7 observed and
    // 0.5 inferred.
    if (c.kind != "stated" && c.kind != "observed" && c.kind != "inferred") {
      c.kind = c.confidence >= 0.85 ? "stated" : c.confidence >= 0.6 ? "observed" : "inferred";
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Applies the template's bar to the decoded facts. With a threshold of 0.5, a "low" fact (0.2) is
// dropped and a "medium" one (0.5) stays. A decoding error fails the whole reply, but a fact below
// the bar is only left out.
errs::Result<std::vector<CandidateFact>> ParseCandidates(std::string_view reply, double threshold) {
  auto decoded = DecodeCandidates(reply);
  if (!decoded) return errs::Fail(decoded.error());
  std::vector<CandidateFact> kept;
  for (auto& c : *decoded) {
    if (textutil::TrimSpace(c.value).empty() || textutil::TrimSpace(c.field).empty()) continue;
    if (LooksLikeTransientDirective(c.value)) continue;
    // An unreadable or absent confidence is not held against the fact.
    if (c.confidence > 0 && c.confidence < threshold) continue;
    if (textutil::TrimSpace(c.name).empty()) c.name = CandidateSlug(c.field, c.value);
    kept.push_back(std::move(c));
  }
  return kept;
}

}  // namespace pelmo::memory
