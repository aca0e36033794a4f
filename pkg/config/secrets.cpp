#include "pkg/config/secrets.h"

#include <algorithm>
#include <map>
#include <optional>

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
  std::string value;  // decoded; empty for a multi-line string that does not decode
  std::string key;    // the key it is assigned to on its line; empty when none
  bool multiline = false;
  // Where a secret stands in the value: after `prefix` (a "--token=..."
  // element keeps its flag in the clear). secret: one stands there by its
  // place (a secret-named key, or the element after a secret-named flag in
  // an array such as args = ["--api-key", "..."]).
  std::string prefix;
  bool secret = false;
  bool comment = false;  // it stands in a comment

  std::string_view Secret() const { return std::string_view(value).substr(prefix.size()); }
};

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The key assigned by `key = ` right before pos on the same line (the last
// part of a dotted key), or by a JSON member `"key": `; empty when none.
std::string KeyBefore(std::string_view text, size_t pos) {
  size_t i = pos;
  auto skip_blank = [&] {
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  };
  skip_blank();
  if (i == 0 || (text[i - 1] != '=' && text[i - 1] != ':')) return "";
  const bool json = text[i - 1] == ':';
  --i;
  skip_blank();
  if (i == 0) return "";
  const char q = text[i - 1];
  if (json && q != '"') return "";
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

// An array element that is a command-line flag naming a secret ("--api-key",
// "-token").
bool IsSecretFlag(std::string_view element) {
  size_t dashes = 0;
  while (dashes < element.size() && dashes < 2 && element[dashes] == '-') ++dashes;
  if (dashes == 0) return false;
  const std::string_view name = element.substr(dashes);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsBareKeyChar)) return false;
  return IsSecretKeyName(name);
}

// "--api-key=value" with a secret-named flag: the length of "--api-key=";
// 0 otherwise.
size_t SecretFlagPrefix(std::string_view element) {
  const size_t eq = element.find('=');
  if (eq == std::string_view::npos || eq + 1 >= element.size()) return 0;
  return IsSecretFlag(element.substr(0, eq)) ? eq + 1 : 0;
}

// The value of a multi-line string whose text between the delimiters is
// body; nullopt when a basic one holds a bad escape.
std::optional<std::string> DecodeMultiline(std::string_view body, bool basic) {
  // A line break right after the opening delimiter is not part of the value.
  if (body.starts_with("\r\n")) {
    body.remove_prefix(2);
  } else if (body.starts_with('\n')) {
    body.remove_prefix(1);
  }
  if (!basic) return std::string(body);
  // Rewritten as a one-line basic string for the one-line decoder: raw line
  // breaks and quotes escaped, a line-ending backslash joining lines.
  std::string one = "\"";
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\\') {
      size_t j = i + 1;
      while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) ++j;
      if (j < body.size() && (body[j] == '\n' || body[j] == '\r')) {
        while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\n' || body[j] == '\r')) ++j;
        i = j - 1;
        continue;
      }
      if (i + 1 >= body.size()) return std::nullopt;
      one += c;
      one += body[++i];
    } else if (c == '"') {
      one += "\\\"";
    } else if (c == '\n') {
      one += "\\n";
    } else if (c == '\r') {
      one += "\\r";
    } else {
      one += c;
    }
  }
  one += '"';
  return TomlDecodeBasic(one);
}

// An array or inline table the scan is inside; for an array, whether its
// last string element was a secret-named flag, whose value comes next.
struct OpenBracket {
  char kind = '[';
  bool after_secret_flag = false;
};

// Every string value of a TOML text. Comments are scanned like the rest, so
// a commented-out `api_key = "..."` counts too; their prose yields nothing
// (a lone quote is an unterminated string, which ends at its line and is
// not a value). Arrays and inline tables are followed outside comments, so
// a flag's value in an array is known. Malformed text is scanned as far as
// it goes.
std::vector<Literal> ScanStrings(std::string_view text) {
  std::vector<Literal> out;
  std::vector<OpenBracket> open;
  bool comment = false;
  bool line_blank = true;  // nothing but blanks so far on this line
  auto note_element = [&](Literal& lit) {
    lit.secret = IsSecretKeyName(lit.key);
    if (comment || open.empty() || open.back().kind != '[') return;
    OpenBracket& arr = open.back();
    if (arr.after_secret_flag) lit.secret = true;
    if (!lit.multiline) {
      if (const size_t p = SecretFlagPrefix(lit.value); p > 0) {
        lit.prefix = lit.value.substr(0, p);
        lit.secret = true;
      }
    }
    arr.after_secret_flag = !lit.multiline && IsSecretFlag(lit.value);
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      comment = false;
      line_blank = true;
      ++i;
      continue;
    }
    if (c != '"' && c != '\'') {
      if (!comment) {
        if (c == '#') {
          comment = true;
        } else if (c == '[' && open.empty() && line_blank) {
          // A [table] or [[array]] header: up to its end or its comment.
          while (i < text.size() && text[i] != '\n' && text[i] != '#') ++i;
          line_blank = false;
          continue;
        } else if (c == '[' || c == '{') {
          open.push_back(OpenBracket{c, false});
        } else if ((c == ']' || c == '}') && !open.empty()) {
          open.pop_back();
        }
      }
      if (c != ' ' && c != '\t' && c != '\r') line_blank = false;
      ++i;
      continue;
    }
    line_blank = false;
    Literal lit;
    lit.begin = i;
    lit.comment = comment;
    const std::string_view triple = c == '"' ? "\"\"\"" : "'''";
    if (text.substr(i, 3) == triple) {
      size_t close = text.size();
      bool closed = false;
      for (size_t j = i + 3; j + 3 <= text.size(); ++j) {
        if (c == '"' && text[j] == '\\') {
          ++j;
          continue;
        }
        if (text.substr(j, 3) == triple) {
          // A closing run may hold up to two quotes of the string's own.
          close = j + 3;
          while (close < text.size() && text[close] == c && close - j < 5) ++close;
          closed = true;
          break;
        }
      }
      lit.end = close;
      lit.multiline = true;
      lit.key = KeyBefore(text, i);
      if (closed) {
        if (auto v = DecodeMultiline(text.substr(i + 3, close - 3 - (i + 3)), c == '"')) lit.value = std::move(*v);
      }
      note_element(lit);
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
    note_element(lit);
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
  // "pass" covers password, passwd, passphrase and an environment's
  // SERVICE_PASS; a harmless name caught too is only shown masked.
  for (const char* word : {"key", "token", "secret", "pass", "pwd", "auth", "credential", "cookie"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

bool LooksMasked(std::string_view value) { return value.starts_with(kMaskPrefix); }

std::string MaskWholeSecret(std::string_view text) {
  const std::string_view secret = textutil::TrimSpace(text);
  if (secret.empty()) return std::string(text);
  const size_t at = static_cast<size_t>(secret.data() - text.data());
  std::string out(text.substr(0, at));
  out += MaskOf(secret);
  out += text.substr(at + secret.size());
  return out;
}

SecretMasks SecretMasks::Of(const std::vector<std::string_view>& texts) {
  SecretMasks m;
  std::map<std::string, int> mask_uses;
  for (std::string_view text : texts) {
    for (const Literal& lit : ScanStrings(text)) {
      const std::string secret(lit.Secret());
      if (!lit.secret || secret.empty() || LooksMasked(secret)) continue;
      const bool known =
          std::any_of(m.entries_.begin(), m.entries_.end(), [&](const auto& e) { return e.first == secret; });
      if (known) continue;
      std::string mask = MaskOf(secret);
      const int n = ++mask_uses[mask];
      if (n > 1) mask += fmt::format("#{}", n);
      m.entries_.emplace_back(secret, std::move(mask));
    }
  }
  return m;
}

std::string SecretMasks::Mask(std::string_view text) const {
  auto mask_of = [&](std::string_view value) -> const std::string* {
    for (const auto& [secret, mask] : entries_) {
      if (secret == value) return &mask;
    }
    return nullptr;
  };
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> subs;
  for (const Literal& lit : ScanStrings(text)) {
    const std::string_view secret = lit.Secret();
    if (const std::string* mask = mask_of(lit.value)) {
      subs.push_back({{lit.begin, lit.end}, TomlQuote(*mask)});
    } else if (const std::string* flagged = lit.prefix.empty() ? nullptr : mask_of(secret)) {
      subs.push_back({{lit.begin, lit.end}, TomlQuote(lit.prefix + *flagged)});
    } else if (lit.secret && !LooksMasked(secret) && (!secret.empty() || lit.multiline)) {
      // Not in the table (a text the table was not built from), or a
      // multi-line string that does not decode: still never shown.
      subs.push_back({{lit.begin, lit.end}, TomlQuote(lit.prefix + MaskOf(secret))});
    }
  }
  std::string out = Splice(text, subs);
  // What the string scan cannot see: a key in a comment or in prose.
  for (const auto& [secret, mask] : entries_) {
    if (secret.size() < kMinShownLength) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + mask.size())) {
      out.replace(at, secret.size(), mask);
    }
  }
  return out;
}

std::optional<std::string> SecretMasks::SecretOf(std::string_view mask) const {
  for (const auto& [secret, m] : entries_) {
    if (m == mask) return secret;
  }
  return std::nullopt;
}

std::vector<std::string> SecretMasks::Masks() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [secret, mask] : entries_) out.push_back(mask);
  return out;
}

errs::Result<std::string> SecretMasks::Unmask(std::string_view text) const { return Unmask(text, nullptr); }

std::vector<SecretAt> SecretMasks::Where(std::string_view text) const {
  std::vector<SecretAt> out;
  for (const Literal& lit : ScanStrings(text)) {
    if (lit.multiline) continue;
    for (const auto& [secret, mask] : entries_) {
      if (lit.value == secret) {
        out.push_back(SecretAt{lit.begin, secret, mask, "", lit.key, lit.comment});
      } else if (!lit.prefix.empty() && lit.Secret() == secret) {
        out.push_back(SecretAt{lit.begin, secret, mask, lit.prefix, lit.key, lit.comment});
      }
    }
  }
  return out;
}

errs::Result<std::string> SecretMasks::Unmask(std::string_view text,
                                              const std::function<errs::Status(const SecretAt&)>& allow) const {
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> subs;
  for (const Literal& lit : ScanStrings(text)) {
    if (lit.multiline) continue;
    // A mask stands alone, or after the flag it was shown with ("--token=****abcd").
    const std::string_view masked = LooksMasked(lit.value) ? std::string_view(lit.value) : lit.Secret();
    if (!LooksMasked(masked)) continue;
    const std::string_view kept = std::string_view(lit.value).substr(0, lit.value.size() - masked.size());
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second == masked; });
    if (it == entries_.end()) {
      return errs::Fail(errs::Errorf(
          "{} is a masked value that stands for no key of the current configuration files; write the key itself, or "
          "leave the mask exactly as config_read showed it to keep the stored key",
          TomlQuote(masked)));
    }
    if (allow) {
      if (auto st = allow(SecretAt{lit.begin, it->first, it->second, std::string(kept), lit.key, lit.comment}); !st) {
        return errs::Fail(st.error());
      }
    }
    subs.push_back({{lit.begin, lit.end}, TomlQuote(std::string(kept) + it->first)});
  }
  return Splice(text, subs);
}

}  // namespace pelmo::config
