/*
 * Turns memory records into front-matter text and back, and maps memory names to file names.
 * ReadMemoryFile fetches the bytes and hands them to ParseMemoryText, which splits header from
 * body and lets ParseFrontmatter fill the record; times go through ParseLooseTime and keywords
 * through ParseStringList. EncodeMemory is the way back, so a change to its quoting or layout
 * needs a matching change in the parser. The file-name functions start from SanitizeParts, whose
 * stem, key and dropped flag decide between a plain and a hashed name.
 */
#include "pkg/memory/memory.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::memory {
namespace {

std::string_view Trim(std::string_view s) { return textutil::TrimSpace(s); }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls at the end of a year; January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Fractions are floored away, so 00:00:00.5 still counts as midnight. Before 1970 the remainder is
// negative in C++; adding 86400 brings it into 0 to 86399, so -1 gives 86399.
bool IsMidnightUTC(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return ((secs % 86400) + 86400) % 86400 == 0;
}

std::string DateOnly(TimePoint t) {
  // The RFC 3339 text in UTC starts with the date.
  return textutil::FormatRFC3339(t, true).substr(0, 10);
}

// A header value on one line: no value may end the header or start a key.
std::string HeaderValue(std::string_view v) { return OneLine(v); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for a text in double or single quotes.
std::optional<std::string> UnquoteGo(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char q = s.front();
  if ((q != '"' && q != '\'') || s.back() != q) return std::nullopt;
  std::string_view in = s.substr(1, s.size() - 2);
  std::string out;
  size_t units = 0;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == q || c == '\n') return std::nullopt;
    if (c != '\\') {
      const auto r = textutil::DecodeRune(in.substr(i));
      const size_t n = std::max<size_t>(r.width, 1);
      out.append(in.substr(i, n));
      i += n;
      ++units;
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    const char e = in[i + 1];
    i += 2;
    ++units;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        if (e != q) return std::nullopt;
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > in.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          const int h = HexVal(in[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          textutil::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        // An octal escape has exactly three digits, the first already consumed: \101 gives (1 * 8
        // + 0) * 8 + 1 = 65, "A", while \400 gives 256, which no byte holds.
        if (e >= '0' && e <= '7') {
          if (i + 2 > in.size()) return std::nullopt;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (size_t k = 0; k < 2; ++k) {
            const char d = in[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return std::nullopt;
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  // Single quotes hold one character or escape, as a Go rune literal does: 'x' passes, 'two words'
  // does not, and FinalizeListItem then just strips its quotes.
  if (q == '\'' && units != 1) return std::nullopt;
  return out;
}

}  // namespace

std::string_view LayerName(Layer layer) { return layer == Layer::kUser ? "user" : "project"; }

std::optional<Layer> ParseLayer(std::string_view text) {
  if (text == "user") return Layer::kUser;
  if (text == "project") return Layer::kProject;
  return std::nullopt;
}

// Without the zero test, a memory with no expiry would count as expired since 1970.
bool Memory::IsExpired(TimePoint now) const { return expires_at != TimePoint{} && now > expires_at; }
bool Memory::IsExpired() const { return IsExpired(std::chrono::system_clock::now()); }

namespace {

struct Sanitized {
  std::string stem;
  std::string key;  // lower-cased, separators as "_", nothing dropped
  bool dropped = false;
};

// Walks the lower-cased name once and builds both forms: the stem loses characters outside the
// plain set, the key keeps them. "v1.2" gives stem v12, key v1.2 and dropped set; "Build-Steps"
// gives build_steps for both.
Sanitized SanitizeParts(std::string_view name) {
  Sanitized s;
  const std::string lower = textutil::ToLower(name);
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto r = textutil::DecodeRune(rest);
    const size_t n = std::max<size_t>(r.width, 1);
    const char32_t c = r.rune;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      s.stem += static_cast<char>(c);
      s.key += static_cast<char>(c);
    } else if (c == ' ' || c == '-' || c == '_') {
      s.stem += '_';
      s.key += '_';
    } else {
      s.dropped = true;
      s.key.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return s;
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  auto s = SanitizeParts(name);
  return s.stem.empty() ? "memory" : s.stem;
}

namespace {

// A plain stem the layer keeps for itself (see FileStem).
bool Reserved(const Sanitized& s) { return (!s.stem.empty() && s.stem.front() == '_') || s.stem == "index"; }

// Hashes the key, not the stem, because names with equal stems need different files: "v1.2" and
// "v1/2" both have the stem v12. Four digest bytes make the 8 hex digits. Another hash or key rule
// would change the file names of memories already saved.
std::string KeyHash(const Sanitized& s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.key.data()), s.key.size(), digest);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace

std::string FileStem(std::string_view name) {
  auto s = SanitizeParts(name);
  if (!s.dropped && !Reserved(s)) return s.stem.empty() ? "memory" : s.stem;
  std::string stem = s.stem;
  // Runs before the hash is added: "我的笔记" has an empty stem and becomes "memory_" plus the hash,
  // "-draft" becomes "memory_draft_" plus the hash. "index" needs no prefix, since the hash
  // already makes it a different name.
  if (stem.empty() || stem.front() == '_') stem.insert(0, "memory");
  return stem + "_" + KeyHash(s);
}

std::string FileName(std::string_view name) { return FileStem(name) + ".md"; }

std::string LegacyFileName(std::string_view name) {
  auto s = SanitizeParts(name);
  if (!Reserved(s)) return "";
  return (s.dropped ? s.stem + "_" + KeyHash(s) : s.stem) + ".md";
}

std::string PlainFileName(std::string_view name) {
  auto s = SanitizeParts(name);
  // Reserved stems are left out even when characters were dropped: "index!" has the stem index,
  // and index.md belongs to the layer itself.
  if (!s.dropped || Reserved(s)) return "";
  return (s.stem.empty() ? std::string("memory") : s.stem) + ".md";
}

bool SameName(std::string_view a, std::string_view b) { return SanitizeParts(a).key == SanitizeParts(b).key; }

std::string OneLine(std::string_view text) {
  std::string out(Trim(text));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string EncodeStringList(const std::vector<std::string>& items) {
  std::string out;
  bool first = true;
  for (const auto& raw : items) {
    const std::string_view item = Trim(raw);
    if (item.empty()) continue;
    // A bare comma would split the item on reading, and a bare quote would open a quoted run:
    // it's, b without quotes around it reads as one item. Different lengths show that Trim cut
    // white space, which also earns quotes.
    const bool quote = item.find_first_of(",\"'") != std::string_view::npos || item.size() != raw.size();
    if (!first) out += ", ";
    first = false;
    out += quote ? textutil::Quote(item) : std::string(item);
  }
  return out;
}

// Zero times and empty fields get no line, so the reader leaves them at their defaults. The name
// line is written even when empty, because without it the reader would take the file's base name.
std::string EncodeMemory(const Memory& m) {
  std::string out = "---\n";
  out += "name: " + HeaderValue(m.name) + "\n";
  if (!m.type.empty()) out += "type: " + HeaderValue(m.type) + "\n";
  if (!m.description.empty()) out += "description: " + HeaderValue(m.description) + "\n";
  if (m.created_at != TimePoint{}) out += "created_at: " + textutil::FormatRFC3339(m.created_at, true) + "\n";
  if (m.expires_at != TimePoint{}) {
    out += "expires: " +
           (IsMidnightUTC(m.expires_at) ? DateOnly(m.expires_at) : textutil::FormatRFC3339(m.expires_at, true)) + "\n";
  }
  if (m.consolidated_at != TimePoint{}) {
    out += "consolidated_at: " + textutil::FormatRFC3339(m.consolidated_at, true) + "\n";
  }
  if (!m.keywords.empty()) out += "keywords: [" + EncodeStringList(m.keywords) + "]\n";
  // The block needs a session id or a cwd; a turn index alone is not written. Its lines are
  // indented because ParseFrontmatter takes them as part of the block only after two blanks or a
  // tab.
  if (!m.source.session_id.empty() || !m.source.cwd.empty()) {
    out += "source:\n";
    if (!m.source.session_id.empty()) out += "  session_id: " + HeaderValue(m.source.session_id) + "\n";
    if (m.source.turn_idx > 0) out += fmt::format("  turn_idx: {}\n", m.source.turn_idx);
    if (!m.source.cwd.empty()) out += "  cwd: " + HeaderValue(m.source.cwd) + "\n";
  }
  out += "---\n\n";
  out += m.body;
  if (m.body.empty() || m.body.back() != '\n') out += '\n';
  return out;
}

std::optional<TimePoint> ParseLooseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto t = textutil::ParseRFC3339(text)) return *t;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // For 2026-02-30 max_day is 28 and the text is refused; 2024-02-29 passes because the leap year
  // adds a day. The month check above keeps the index inside kDays.
  const int max_day = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > max_day) return std::nullopt;
  return TimePoint{} + std::chrono::seconds(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400);
}

std::string FinalizeListItem(std::string_view item) {
  const std::string_view t = Trim(item);
  if (t.size() < 2) return std::string(t);
  const char f = t.front(), l = t.back();
  if ((f == '"' && l == '"') || (f == '\'' && l == '\'')) {
    // A text Go would not unquote still loses its outer quotes, with the escapes left unread: "bad
    // \q" keeps its backslash.
    if (auto u = UnquoteGo(t)) return *u;
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::vector<std::string> ParseStringList(std::string_view value) {
  std::string_view v = Trim(value);
  if (!v.empty() && v.front() == '[') v.remove_prefix(1);
  if (!v.empty() && v.back() == ']') v.remove_suffix(1);
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::string item;
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote) {
      item += c;
      // A backslash takes the next character with it: an item the writer
      // quoted because it ends in a backslash still closes at its quote.
      if (c == '\\' && i + 1 < v.size()) {
        item += v[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      // The quote stays in the item, because FinalizeListItem needs it to tell quoted text from
      // bare text.
      item += c;
      quote = c;
    } else if (c == ',') {
      out.push_back(FinalizeListItem(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(FinalizeListItem(item));
  out.erase(std::remove_if(out.begin(), out.end(), [](const std::string& s) { return s.empty(); }), out.end());
  return out;
}

void ParseFrontmatter(std::string_view frontmatter, Memory& m) {
  bool in_source = false;
  size_t pos = 0;
  while (pos <= frontmatter.size()) {
    size_t nl = frontmatter.find('\n', pos);
    if (nl == std::string_view::npos) nl = frontmatter.size();
    const std::string_view line = frontmatter.substr(pos, nl - pos);
    pos = nl + 1;
    if (Trim(line).empty()) {
      if (nl == frontmatter.size()) break;
      continue;
    }
    // An indented line belongs to the block only while one is open. Blank lines and unindented
    // lines without a colon leave it open; the next unindented key closes it.
    if (in_source && (line.substr(0, 2) == "  " || line.substr(0, 1) == "\t")) {
      const std::string_view t = Trim(line);
      const size_t colon = t.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view key = Trim(t.substr(0, colon));
        const std::string_view val = Trim(t.substr(colon + 1));
        if (key == "session_id") {
          m.source.session_id = std::string(val);
        } else if (key == "turn_idx") {
          // Go's strconv.Atoi: optional sign, decimal digits, in range.
          std::string_view digits = val;
          bool neg = false;
          if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            neg = digits[0] == '-';
            digits.remove_prefix(1);
          }
          // Eighteen digits reach 10^18 - 1, below the int64_t limit of about 9.22 * 10^18, so v
          // cannot overflow. On a bad value turn_idx keeps what it had.
          bool ok = !digits.empty() && digits.size() <= 18;
          int64_t v = 0;
          // More than 18 digits may not fit: not read at all.
          for (char c : ok ? digits : std::string_view()) {
            if (c < '0' || c > '9') {
              ok = false;
              break;
            }
            v = v * 10 + (c - '0');
          }
          if (ok) m.source.turn_idx = neg ? -v : v;
        } else if (key == "cwd") {
          m.source.cwd = std::string(val);
        }
      }
    } else {
      // Splits at the first colon, so a value may hold more of them, as times do. An indented key
      // outside a source block also lands here, and Trim removes its indent.
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view key = Trim(line.substr(0, colon));
        const std::string_view val = Trim(line.substr(colon + 1));
        in_source = false;
        if (key == "name") {
          m.name = std::string(val);
        } else if (key == "type") {
          m.type = std::string(val);
        } else if (key == "description") {
          m.description = std::string(val);
        } else if (key == "created_at") {
          if (auto t = ParseLooseTime(val)) m.created_at = *t;
        } else if (key == "expires" || key == "expires_at") {
          if (auto t = ParseLooseTime(val)) m.expires_at = *t;
        } else if (key == "consolidated_at") {
          if (auto t = ParseLooseTime(val)) m.consolidated_at = *t;
        } else if (key == "keywords") {
          m.keywords = ParseStringList(val);
          // An escaped line break would end the header line it is written
          // back on: a keyword is one line, like the other header values.
          for (auto& k : m.keywords) k = OneLine(k);
        } else if (key == "source") {
          // Only an empty value opens the block: after "source: x" the indented lines are read as
          // ordinary keys, where session_id is unknown.
          in_source = val.empty();
        }
      }
    }
    if (nl == frontmatter.size()) break;
  }
}

Memory ParseMemoryText(Layer layer, const std::string& path, std::string_view text) {
  Memory m;
  m.layer = layer;
  m.path = path;
  std::string base = BaseName(path);
  if (base.size() >= 3 && HasSuffix(base, ".md")) base.resize(base.size() - 3);
  m.name = base;
  // The marker must match exactly: a file with CRLF line ends has no header here and becomes body
  // whole.
  if (text.substr(0, 4) == "---\n") {
    const std::string_view rest = text.substr(4);
    const size_t end = rest.find("\n---");
    // end is counted from after the opening marker, so 0 means that just an empty line lies
    // between the markers. Such a file is kept whole as body, like one with no closing marker.
    if (end != std::string_view::npos && end > 0) {
      // Skips the line feed and three dashes that were found, no more: a closing line of "----x"
      // leaves "-x" at the start of the body.
      std::string_view body = rest.substr(end + 4);
      if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
      m.body = std::string(body);
      ParseFrontmatter(rest.substr(0, end), m);
      return m;
    }
  }
  m.body = std::string(text);
  return m;
}

errs::Result<Memory> ReadMemoryFile(platform::Env& env, Layer layer, const std::string& path) {
  auto data = env.ReadBounded(path, {.max_bytes = kMaxMemoryReadBytes, .follow_links = false});
  if (!data) return errs::Fail(errs::Error::Wrap(errs::Kind::kNotFound, "memory.read", data.error(), path));
  if (!data->has_value()) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kNotFound, "memory.read",
                                        errs::Errorf("open {}: no such file or directory", path), path));
  }
  return ParseMemoryText(layer, path, (*data)->data);
}

bool LooksLikeTransientDirective(std::string_view text) {
  static const char* const kPhrases[] = {
      "停顿等待", "不要停", "别停", "不自停", "不自行停", "永不停", "永不自行取消", "持续推送", "持续派发",
      "持续派任务", "持续跟踪", "一直派任务", "强制循环", "循环不可中断", "定时器不可", "续定时器", "干完也要继续",
      "即使干完", "盯死", "通宵", "过夜", "未耗尽前", "never stop", "don't stop", "dont stop", "do not stop",
      "keep going", "keep pushing", "work overnight", "loop until", "until i say stop", "until the user says",
      "don't pause", "do not pause",
  };
  // The phrases are matched as plain substrings of the lower-cased text, so a new Latin phrase
  // must be listed in lower case or it can never match.
  const std::string lower = textutil::ToLower(text);
  for (const char* p : kPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  // Compiled once, at the first call that gets this far, and never freed, so no destructor runs
  // while another thread still matches. RE2 reads UTF-8 by default, so .{0,8} allows up to eight
  // characters, not bytes.
  static const RE2* const kPatterns[] = {
      new RE2("别让.{0,8}停"),
      new RE2("直到.{0,8}说停"),
      new RE2("每\\s*\\d+\\s*分钟"),
  };
  const re2::StringPiece piece(text.data(), text.size());
  for (const RE2* re : kPatterns) {
    if (RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

}  // namespace pelmo::memory
