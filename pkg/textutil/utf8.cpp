/*
 * Decodes, encodes, cuts, repairs and compares UTF-8 text by Go's rules. DecodeRune is the base:
 * most of the other functions loop over it and advance by the width it returns, which is at least
 * 1 for non-empty input, so the loops end even on broken text. An invalid byte shows as kRuneError
 * with width 1, whereas a real U+FFFD has width 3, and callers that care must test both. Character
 * categories and case mappings beyond ASCII come from utf8proc. No state is kept between calls.
 */
#include "pkg/textutil/utf8.h"

#include <utf8proc.h>

namespace pelmo::textutil {
namespace {

// Width 1 makes callers step over a single bad byte and try again at the next one.
constexpr DecodedRune kInvalid{kRuneError, 1};

bool InRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Also true for bytes such as 0xFF that cannot begin a character; DecodeRune makes the final
// decision.
bool IsRuneStart(unsigned char b) { return !IsContinuationByte(b); }

}  // namespace

// Picks the length from the first byte, checks every following byte, and only then joins the
// payload bits. E4 B8 AD gives 0x4000 | 0x0E00 | 0x2D, which is U+4E2D.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The accepted range of the second byte depends on the first; this is what
  // rules out overlong forms, surrogates and values past U+10FFFF.
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They end up in
  // the last branch, as do stray continuation bytes and F5 and above.
  if (InRange(b0, 0xC2, 0xDF)) {
    width = 2;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    width = 3;
    // E0 with a second byte below A0 would encode a value under 0x800, which fits in two bytes. ED
    // with one above 9F would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (InRange(b0, 0xF0, 0xF4)) {
    width = 4;
    // Likewise, F0 needs 90 or more to reach 0x10000, and F4 must stay at 8F or below to stay
    // within 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // Must precede the reads of s[1] and beyond. A cut-off character is consumed byte by byte, so
  // "\xe6\x97" counts as two runes.
  if (s.size() < width) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (!InRange(b1, lo, hi)) return kInvalid;
  for (size_t i = 2; i < width; ++i) {
    if (!IsContinuationByte(static_cast<unsigned char>(s[i]))) return kInvalid;
  }
  char32_t r;
  switch (width) {
    case 2:
      r = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
      break;
    case 3:
      // The mask also removes the sign extension of s[2], which may be a negative char.
      r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (s[2] & 0x3F);
      break;
    default:
      r = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
      break;
  }
  return {r, width};
}

// Steps back over continuation bytes to a possible first byte, then decodes forward from there.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // A character has at most four bytes, so the search looks at no more than the last four, however
  // long a run of continuation bytes is.
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && !IsRuneStart(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  // The decoded character must end exactly where s ends. In E4 B8 AD AD the decode from the start
  // takes three of four bytes, so the last byte stands alone as invalid.
  if (start + d.width != end) return kInvalid;
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so U+D800 comes out as the three bytes of U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte carries the high bits and each later byte six more: U+00E9 gives C3, then A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t SafeCutPoint(std::string_view s, size_t n) {
  // Past this check n is below s.size(), so the loop may read s[n]. With three-byte characters, n
  // = 4 moves back to 3 and n = 2 to 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && IsContinuationByte(static_cast<unsigned char>(s[n]))) --n;
  return n;
}

std::string SafeCut(std::string_view s, size_t n) { return std::string(s.substr(0, SafeCutPoint(s, n))); }

std::string TruncateBytesUTF8(std::string_view s, size_t n) {
  if (n >= s.size()) return std::string(s);
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t w = DecodeRune(s.substr(pos)).width;
    // Stops before the first character that would not fit whole, which keeps pos at or below n.
    if (pos + w > n) break;
    pos += w;
  }
  return std::string(s.substr(0, pos));
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t pos = 0; pos < s.size(); ++count) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // ASCII bytes skip the decoder; the count would be the same without the shortcut.
    pos += b < 0x80 ? 1 : DecodeRune(s.substr(pos)).width;
  }
  return count;
}

bool ValidUTF8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(pos));
    // Testing the rune alone would reject text that contains a properly encoded U+FFFD.
    if (d.rune == kRuneError && d.width == 1) return false;
    pos += d.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // Remembers that the previous byte was invalid, so a run such as ED A0 80, decoded as three bad
  // bytes, gets one replacement. A valid character ends the run.
  bool in_invalid = false;
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(pos));
    if (d.rune == kRuneError && d.width == 1) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(pos, d.width));
      in_invalid = false;
    }
    pos += d.width;
  }
  return out;
}

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

char32_t ToLowerRune(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

bool IsSpace(char32_t r) {
  // Values up to 0xFF are settled in this switch, so the checks below see only higher ones.
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  // U+200B, the zero-width space, lies just past this range and is not white space.
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Trims whole runes, so a multi-byte space such as U+3000 goes in one step. An invalid byte
// decodes to U+FFFD, which is not a space, and so ends the trimming.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open. A space closes an open field, and runs of spaces add no
  // empty strings.
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(pos));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.width;
  }
  // Text that does not end in white space leaves its last field open, so it is added here.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII maps byte for byte. Other text goes through the decoder, and its length may change:
  // U+0130 takes two bytes and its lower case "i" one.
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(pos));
    AppendRune(out, ToLowerRune(d.rune));
    pos += d.width;
  }
  return out;
}

namespace {

// Two runes are in one simple case-folding orbit when they meet under lower
// casing, upper casing or lower casing of the upper case. That covers the
// orbits with more than two members (k, K, KELVIN SIGN; s, S, LONG S; the
// Greek sigma and theta forms) without a folding table of our own.
// Dotted capital I and dotless small i are excluded: their mappings lead to
// the ASCII pair, but they fold only to themselves.
bool FoldEqual(char32_t a, char32_t b) {
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  const auto lower = [](char32_t r) { return utf8proc_tolower(static_cast<utf8proc_int32_t>(r)); };
  const auto upper = [](char32_t r) { return utf8proc_toupper(static_cast<utf8proc_int32_t>(r)); };
  // Kelvin sign and k meet in lower case; long s and S meet in upper case.
  if (lower(a) == lower(b) || upper(a) == upper(b)) return true;
  // Needed for pairs such as U+03D1 and U+03F4, which differ in both forms above but share the
  // small theta once upper-cased and then lower-cased.
  return lower(static_cast<char32_t>(upper(a))) == lower(static_cast<char32_t>(upper(b)));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a);
    const DecodedRune rb = DecodeRune(b);
    // Each side moves by its own width, because equal runes can differ in length: k is one byte
    // and the Kelvin sign three. Comparing byte lengths up front would therefore be wrong.
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.rune == rb.rune) continue;
    // Two ASCII runes are decided here without utf8proc; a pair with at least one other rune goes
    // on to FoldEqual.
    if (ra.rune < 0x80 && rb.rune < 0x80) {
      const auto fold = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r; };
      if (fold(ra.rune) == fold(rb.rune)) continue;
      return false;
    }
    if (!FoldEqual(ra.rune, rb.rune)) return false;
  }
  // Both must be used up, or a prefix such as "Go" would equal "Gopher".
  return a.empty() && b.empty();
}

}  // namespace pelmo::textutil
