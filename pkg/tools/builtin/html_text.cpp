/*
 * Turns an HTML body into readable text and judges whether a page is only a shell filled in by
 * scripts. Regular expressions first blank out scripts, styles and tags, then one left-to-right
 * pass decodes character references, and a last pass over the lines folds white space; each step
 * relies on the one before. The shell test compares the size of the raw body with that of its
 * text, then looks for framework markers in the body. The calls share nothing but constant tables
 * and the compiled expressions.
 */
#include "pkg/tools/builtin/html_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::tools::builtin {

namespace {

// The flags make the element patterns ignore case and let "." cross line breaks. The lazy ".*?"
// stops at the first closing tag, so text between two scripts survives.
struct Patterns {
  RE2 script{"(?is)<script[^>]*>.*?</script>"};
  RE2 style{"(?is)<style[^>]*>.*?</style>"};
  RE2 tag{"<[^>]+>"};
  RE2 blanks{"[ \t]+"};
  RE2 breaks{"\n{3,}"};
};

// Built on first use and kept for the process (never destroyed, so that a
// call during exit finds it intact).
const Patterns& P() {
  // Initialisation of a local static runs once even when several threads arrive here together.
  static const Patterns* p = new Patterns();
  return *p;
}

// Browsers read these numeric references by their windows-1252 meaning.
constexpr char32_t kWin1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The longest legacy name that may stand without its semicolon.
constexpr size_t kLongestWithoutSemicolon = 6;

// Binary search, so it depends on the table being in byte order. Names are compared with their ";"
// included: "amp" and "amp;" are different keys.
const char* LookupEntity(std::string_view name) {
  const auto* begin = internal::kHTMLEntities;
  const auto* end = begin + internal::kHTMLEntityCount;
  const auto* it = std::lower_bound(begin, end, name,
                                    [](const internal::HTMLEntity& e, std::string_view n) { return e.name < n; });
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s starts with "&". Appends the decoded reference (or the "&" alone) and
// returns how many bytes of s it used.
size_t DecodeOne(std::string_view s, std::string& out) {
  if (s.size() <= 1) {
    out += '&';
    return 1;
  }
  size_t i = 1;
  if (s[i] == '#') {
    // "&#" plus a single character is too short to be decoded here; only the "&" is used up and
    // the rest follows as plain text.
    if (s.size() <= 3) {
      out += '&';
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    uint64_t x = 0;
    while (i < s.size()) {
      const char c = s[i++];
      const int d = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d >= 0) {
        // Clamping at 0x110000, one past the last code point, keeps long digit strings from
        // wrapping round to a valid value; once there, x stays there and ends as U+FFFD.
        x = std::min<uint64_t>(x * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0x110000);
        continue;
      }
      // A ";" belongs to the reference; any other character is handed back to the text.
      if (c != ';') --i;
      break;
    }
    // At least two characters must have been used after "&#". "&#x;" reaches i = 4 and decodes as
    // zero, while "&#;a" stops at 3 and stays as written.
    if (i <= 3) {
      out += '&';
      return 1;
    }
    char32_t r = static_cast<char32_t>(x);
    if (x >= 0x80 && x <= 0x9F) {
      r = kWin1252[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      r = 0xFFFD;
    }
    textutil::AppendRune(out, r);
    return i;
  }
  while (i < s.size()) {
    const char c = s[i++];
    if (IsAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  // Holds the closing ";" if there was one, as the table's keys do.
  const std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const char* v = LookupEntity(name)) {
      out += v;
      return i;
    }
    // "&copy2024" reads as "©2024": the longest legacy name that is a prefix.
    const size_t max_len = std::min(name.size() - 1, kLongestWithoutSemicolon);
    // The whole name has already failed, so the search starts one character shorter, and it goes
    // downwards so that the longest prefix wins. "&notit;" tries "notit" and "noti", then finds
    // "not"; returning 4 leaves "it;" in the text.
    for (size_t j = max_len; j > 1; --j) {
      if (const char* v = LookupEntity(name.substr(0, j))) {
        out += v;
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::string DecodeHTMLEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    // DecodeOne uses at least one byte, so the loop advances. Its output is not scanned again:
    // "&amp;lt;" gives "&lt;", not "<".
    pos = amp + DecodeOne(text.substr(amp), out);
  }
  return out;
}

std::string StripHTMLToText(std::string_view body) {
  if (body.empty()) return {};
  const Patterns& p = P();
  std::string s(body);
  // Scripts and styles must go before the tags; the tag pattern alone would leave their contents
  // behind as text.
  RE2::GlobalReplace(&s, p.script, " ");
  RE2::GlobalReplace(&s, p.style, " ");
  RE2::GlobalReplace(&s, p.tag, " ");
  // Decoding waits until the tags are gone, or an escaped "&lt;b&gt;" would be removed as if it
  // were markup.
  s = DecodeHTMLEntities(s);

  std::string lines;
  lines.reserve(s.size());
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    RE2::GlobalReplace(&line, p.blanks, " ");
    // Trimming empties lines that held only blanks, so their line breaks become adjacent and the
    // final replacement can fold them.
    lines.append(textutil::TrimSpace(line));
    lines += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out(textutil::TrimSpace(lines));
  RE2::GlobalReplace(&out, p.breaks, "\n\n");
  return out;
}

std::string DetectFramework(std::string_view body) {
  const std::string_view head = body.substr(0, std::min<size_t>(body.size(), 16000));
  struct Marker {
    const char* name;
    const char* a;
    const char* b;
  };
  static constexpr Marker kMarkers[] = {
      {"Next.js", "__NEXT_DATA__", "/_next/static"}, {"Nuxt", "__NUXT__", "/_nuxt/"},
      {"Angular", "ng-version", "ng-app"},          {"Svelte", "data-svelte-h", nullptr},
      {"Vue", "data-v-app", "id=\"app\""},          {"React", "data-reactroot", "id=\"root\""},
  };
  // The first row with a hit wins, so table order decides for a page that carries markers of two
  // frameworks.
  for (const auto& m : kMarkers) {
    if (head.find(m.a) != std::string_view::npos) return m.name;
    if (m.b != nullptr && head.find(m.b) != std::string_view::npos) return m.name;
  }
  return {};
}

std::string DetectSPAShell(std::string_view body, std::string_view text) {
  // The minimum body size also keeps the division below from having a zero divisor.
  if (body.size() < 20000 || text.size() >= 3000) return {};
  // This ratio is the tighter limit for bodies under 150,000 bytes, where 2% is less than 3000
  // bytes: a 25,000-byte body must yield under 500 bytes of text.
  if (static_cast<double>(text.size()) / static_cast<double>(body.size()) >= 0.02) return {};
  std::string framework = DetectFramework(body);
  if (framework.empty()) framework = "SPA";
  return fmt::format(
      "[notice] JS-rendered {} ({}KB HTML \u2192 {}B readable). This is an ORIGIN-LEVEL signal \u2014 every page on "
      "this domain is client-rendered, so retrying web_fetch on OTHER URLs of the same site will return the same "
      "empty shell. Do NOT loop. Switch strategy: browser_task for this site, or pivot to a different source "
      "(GitHub repo / dev forum / search engine result page).\n",
      framework, body.size() / 1024, text.size());
}

}  // namespace pelmo::tools::builtin
