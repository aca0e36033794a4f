#include "pkg/tokens/split.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <utf8proc.h>

namespace pelmo::tokens {

namespace internal {

namespace {

struct AddedRange {
  uint32_t first;
  uint32_t last;
  CharClass cls;
};

// Letters and numbers assigned in Unicode 15.1 through 17.0. Debian 12's
// utf8proc (2.8) knows Unicode 15.0 and reports these as unassigned, while
// the JavaScript engines the reference tokenizers run on already class them
// as \p{L} or \p{N}. Later versions only add code points, never take letters
// away, so the list stays correct under a newer utf8proc.
constexpr AddedRange kAddedSince15[] = {
    {0x0088F, 0x0088F, kLetter}, {0x00C5C, 0x00C5C, kLetter}, {0x00CDC, 0x00CDC, kLetter},
    {0x01C89, 0x01C8A, kLetter}, {0x0A7CB, 0x0A7CF, kLetter}, {0x0A7D2, 0x0A7D2, kLetter},
    {0x0A7D4, 0x0A7D4, kLetter}, {0x0A7DA, 0x0A7DC, kLetter}, {0x0A7F1, 0x0A7F1, kLetter},
    {0x105C0, 0x105F3, kLetter}, {0x10940, 0x10959, kLetter}, {0x10D40, 0x10D49, kNumber},
    {0x10D4A, 0x10D65, kLetter}, {0x10D6F, 0x10D85, kLetter}, {0x10EC2, 0x10EC7, kLetter},
    {0x11380, 0x11389, kLetter}, {0x1138B, 0x1138B, kLetter}, {0x1138E, 0x1138E, kLetter},
    {0x11390, 0x113B5, kLetter}, {0x113B7, 0x113B7, kLetter}, {0x113D1, 0x113D1, kLetter},
    {0x113D3, 0x113D3, kLetter}, {0x116D0, 0x116E3, kNumber}, {0x11BC0, 0x11BE0, kLetter},
    {0x11BF0, 0x11BF9, kNumber}, {0x11DB0, 0x11DDB, kLetter}, {0x11DE0, 0x11DE9, kNumber},
    {0x13460, 0x143FA, kLetter}, {0x16100, 0x1611D, kLetter}, {0x16130, 0x16139, kNumber},
    {0x16D40, 0x16D6C, kLetter}, {0x16D70, 0x16D79, kNumber}, {0x16EA0, 0x16EB8, kLetter},
    {0x16EBB, 0x16ED3, kLetter}, {0x16FF2, 0x16FF3, kLetter}, {0x16FF4, 0x16FF6, kNumber},
    {0x187F8, 0x187FF, kLetter}, {0x18CFF, 0x18CFF, kLetter}, {0x18D09, 0x18D1E, kLetter},
    {0x18D80, 0x18DF2, kLetter}, {0x1CCF0, 0x1CCF9, kNumber}, {0x1E5D0, 0x1E5ED, kLetter},
    {0x1E5F0, 0x1E5F0, kLetter}, {0x1E5F1, 0x1E5FA, kNumber}, {0x1E6C0, 0x1E6DE, kLetter},
    {0x1E6E0, 0x1E6E2, kLetter}, {0x1E6E4, 0x1E6E5, kLetter}, {0x1E6E7, 0x1E6ED, kLetter},
    {0x1E6F0, 0x1E6F4, kLetter}, {0x1E6FE, 0x1E6FF, kLetter}, {0x2B73A, 0x2B73F, kLetter},
    {0x2CEA2, 0x2CEAD, kLetter}, {0x2EBF0, 0x2EE5D, kLetter}, {0x323B0, 0x33479, kLetter},
};

CharClass ClassOfUnassigned(uint32_t cp) {
  const auto it = std::upper_bound(std::begin(kAddedSince15), std::end(kAddedSince15), cp,
                                   [](uint32_t v, const AddedRange& r) { return v < r.first; });
  if (it == std::begin(kAddedSince15)) return kOther;
  const AddedRange& r = *std::prev(it);
  return cp <= r.last ? r.cls : kOther;
}

}  // namespace

CharClass ClassifyNonAscii(uint32_t cp) {
  // ECMAScript white space and line terminators beyond ASCII: NBSP, the Zs
  // characters, LINE and PARAGRAPH SEPARATOR, and the byte-order mark.
  switch (cp) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return kSpace;
    default:
      if (cp >= 0x2000 && cp <= 0x200A) return kSpace;
  }
  switch (utf8proc_category(utf8proc_int32_t(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return kLetter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return kNumber;
    case UTF8PROC_CATEGORY_CN:
      return ClassOfUnassigned(cp);
    default:
      return kOther;
  }
}

}  // namespace internal

namespace {

// The byte ranges a lead byte allows for its first continuation byte (later
// ones are always 80..BF), and how many continuation bytes it needs; 0 marks
// a byte that cannot start a character.
struct Lead {
  uint8_t need;
  uint8_t lo;
  uint8_t hi;
};

inline Lead LeadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Length of the well-formed character at i, or of the maximal subpart of an
// ill-formed one as a negative number.
inline long CharAt(const unsigned char* b, size_t n, size_t i) {
  const Lead lead = LeadOf(b[i]);
  if (lead.need == 0) return -1;
  size_t j = i + 1;
  uint8_t lo = lead.lo, hi = lead.hi;
  for (int k = 0; k < lead.need; ++k, ++j) {
    if (j >= n || b[j] < lo || b[j] > hi) return -long(j - i);
    lo = 0x80;
    hi = 0xBF;
  }
  return long(j - i);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, b + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {  // eight ASCII bytes
        i += 8;
        continue;
      }
    }
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    const long len = CharAt(b, n, i);
    if (len < 0) return false;
    i += size_t(len);
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  out.reserve(n + n / 8);
  size_t i = 0;
  while (i < n) {
    if (b[i] < 0x80) {
      out.push_back(char(b[i]));
      ++i;
      continue;
    }
    const long len = CharAt(b, n, i);
    if (len > 0) {
      out.append(text.data() + i, size_t(len));
      i += size_t(len);
    } else {
      out += "\xEF\xBF\xBD";
      i += size_t(-len);
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> pieces;
  Splitter splitter(text);
  std::string_view piece;
  while (splitter.Next(&piece)) pieces.push_back(piece);
  return pieces;
}

}  // namespace pelmo::tokens
