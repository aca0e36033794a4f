/*
 * Writes text in double quotes with escapes, in two ways that share a hex helper. One decodes
 * UTF-8 and keeps printable characters; the other goes byte by byte, so a micro sign comes out as
 * \xc2\xb5.
 */
#include "pkg/textutil/quote.h"

#include <utf8proc.h>

#include "pkg/textutil/goquote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::textutil {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::string_view prefix, char32_t v, int digits) {
  out.append(prefix);
  // Highest digit first, with leading zeros kept: 0x85 in four digits gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r > 0x10FFFF) return false;
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // The utf8proc categories from LU to SO are consecutive; unassigned code points, separators and
  // controls lie outside that range.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(pos));
    // The width tells a bad byte from a real U+FFFD, which takes three bytes and is kept as
    // printable.
    if (d.rune == kRuneError && d.width == 1) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[pos]), 2);
      ++pos;
      continue;
    }
    pos += d.width;
    const char32_t r = d.rune;
    // Comes before the print test, since both characters are printable and would be copied
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", r, 4);
        } else {
          AppendHex(out, "\\U", r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace internal {

std::string TimeQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    // Plain char may be signed, and a negative value would never be >= 0x80.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < ' ') {
      AppendHex(out, "\\x", b, 2);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace internal
}  // namespace pelmo::textutil
