#include "pkg/config/secrets.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "pkg/config/edit.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::config {
namespace {

constexpr std::string_view kMaskPrefix = "****";
constexpr size_t kShownTail = 4;
// Shorter secrets show nothing of themselves: four of seven characters
// would give most of one away.
constexpr size_t kMinShownLength = 8;

// One string value of the text: [begin, end) holds it with its quotes.
struct Literal {
  size_t begin = 0;
  size_t end = 0;
  std::string value;  // decoded (one-line strings only)
  std::string key;    // the key it is assigned to on its line; empty when none
  bool multiline = false;
};

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The key assigned by `key = ` right before pos on the same line (the last
// part of a dotted key), or empty.
std::string KeyBefore(std::string_view text, size_t pos) {
  size_t i = pos;
  auto skip_blank = [&] {
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  };
  skip_blank();
  if (i == 0 || text[i - 1] != '=') return "";
  --i;
  skip_blank();
  if (i == 0) return "";
  const char q = text[i - 1];
  if (q == '"' || q == '\'') {
    const size_t close = i - 1;
    const size_t open = text.rfind(q, close == 0 ? 0 : close - 1);
    if (open == std::string_view::npos || open >= close) return "";
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    if (inner.find('\n') != std::string_view::npos) return "";
    return std::string(inner);
  }
  const size_t end = i;
  while (i > 0 && IsBareKeyChar(text[i - 1])) --i;
  return std::string(text.substr(i, end - i));
}

// Every string value of a TOML text. Comments are scanned like the rest, so
// a commented-out `api_key = "..."` counts too; their prose yields nothing
// (a lone quote is an unterminated string, which ends at its line and is
// not a value). Malformed text is scanned as far as it goes.
std::vector<Literal> ScanStrings(std::string_view text) {
  std::vector<Literal> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    Literal lit;
    lit.begin = i;
    const std::string_view triple = c == '"' ? "\"\"\"" : "'''";
    if (text.substr(i, 3) == triple) {
      size_t close = text.size();
      for (size_t j = i + 3; j + 3 <= text.size(); ++j) {
        if (c == '"' && text[j] == '\\') {
          ++j;
          continue;
        }
        if (text.substr(j, 3) == triple) {
          // A closing run may hold up to two quotes of the string's own.
          close = j + 3;
          while (close < text.size() && text[close] == c && close - j < 5) ++close;
          break;
        }
      }
      lit.end = close;
      lit.multiline = true;
      lit.key = KeyBefore(text, i);
      out.push_back(std::move(lit));
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && text[j] != '\n' && text[j] != c) {
      if (c == '"' && text[j] == '\\' && j + 1 < text.size() && text[j + 1] != '\n') ++j;
      ++j;
    }
    if (j >= text.size() || text[j] != c) {  // unterminated: not a value
      i = j;
      continue;
    }
    lit.end = j + 1;
    const std::string_view raw = text.substr(i, lit.end - i);
    if (c == '\'') {
      lit.value = std::string(raw.substr(1, raw.size() - 2));
    } else if (auto v = TomlDecodeBasic(raw)) {
      lit.value = std::move(*v);
    } else {
      lit.value = std::string(raw.substr(1, raw.size() - 2));
    }
    lit.key = KeyBefore(text, i);
    i = lit.end;
    out.push_back(std::move(lit));
  }
  return out;
}

std::string MaskOf(std::string_view secret) {
  const size_t runes = textutil::RuneCount(secret);
  if (runes < kMinShownLength) return std::string(kMaskPrefix);
  // The last four characters, whole UTF-8 sequences.
  size_t at = secret.size();
  for (size_t n = 0; n < kShownTail && at > 0;) {
    --at;
    if ((static_cast<unsigned char>(secret[at]) & 0xC0) != 0x80) ++n;
  }
  return std::string(kMaskPrefix) + std::string(secret.substr(at));
}

// Applies replacements ([begin, end) -> text), given in ascending order and
// not overlapping.
std::string Splice(std::string_view text, const std::vector<std::pair<std::pair<size_t, size_t>, std::string>>& subs) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [range, with] : subs) {
    out.append(text.substr(at, range.first - at));
    out += with;
    at = range.second;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

bool IsSecretKeyName(std::string_view key) {
  const std::string k = textutil::ToLowerASCII(key);
  for (const char* word : {"key", "token", "secret", "password", "passwd", "authorization"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

bool LooksMasked(std::string_view value) { return value.starts_with(kMaskPrefix); }

SecretMasks SecretMasks::Of(const std::vector<std::string_view>& texts) {
  SecretMasks m;
  std::map<std::string, int> mask_uses;
  for (std::string_view text : texts) {
    for (const Literal& lit : ScanStrings(text)) {
      if (lit.multiline || lit.value.empty() || LooksMasked(lit.value) || !IsSecretKeyName(lit.key)) continue;
      const bool known = std::any_of(m.entries_.begin(), m.entries_.end(),
                                     [&](const auto& e) { return e.first == lit.value; });
      if (known) continue;
      std::string mask = MaskOf(lit.value);
      const int n = ++mask_uses[mask];
      if (n > 1) mask += fmt::format("#{}", n);
      m.entries_.emplace_back(lit.value, std::move(mask));
    }
  }
  return m;
}

std::string SecretMasks::Mask(std::string_view text) const {
  auto mask_of = [&](const std::string& value) -> const std::string* {
    for (const auto& [secret, mask] : entries_) {
      if (secret == value) return &mask;
    }
    return nullptr;
  };
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> subs;
  for (const Literal& lit : ScanStrings(text)) {
    if (lit.multiline) continue;
    if (const std::string* mask = mask_of(lit.value)) {
      subs.push_back({{lit.begin, lit.end}, TomlQuote(*mask)});
    } else if (IsSecretKeyName(lit.key) && !lit.value.empty() && !LooksMasked(lit.value)) {
      // Not in the table (a text the table was not built from): still never shown.
      subs.push_back({{lit.begin, lit.end}, TomlQuote(MaskOf(lit.value))});
    }
  }
  std::string out = Splice(text, subs);
  // What the string scan cannot see: a key in a comment or a multi-line string.
  for (const auto& [secret, mask] : entries_) {
    if (secret.size() < kMinShownLength) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + mask.size())) {
      out.replace(at, secret.size(), mask);
    }
  }
  return out;
}

errs::Result<std::string> SecretMasks::Unmask(std::string_view text) const {
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> subs;
  for (const Literal& lit : ScanStrings(text)) {
    if (lit.multiline || !LooksMasked(lit.value)) continue;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second == lit.value; });
    if (it == entries_.end()) {
      return errs::Fail(errs::Errorf(
          "{} is a masked value that stands for no key of the current configuration files; write the key itself, or "
          "leave the mask exactly as config_read showed it to keep the stored key",
          TomlQuote(lit.value)));
    }
    subs.push_back({{lit.begin, lit.end}, TomlQuote(it->first)});
  }
  return Splice(text, subs);
}

}  // namespace pelmo::config
