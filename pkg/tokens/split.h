// Cutting text into the pieces that cl100k_base encodes one by one.
//
// cl100k_base splits text with the pattern
//
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//    ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
//
// and byte-pair encodes each match on its own. The look-ahead in it is out of
// reach for RE2, and a general regex engine is the slowest part of every
// tokenizer that uses one, so the Splitter below is that pattern written out
// as a scanner over code points. It follows the semantics of the JavaScript
// engines the reference tokenizers run on (`/.../gu`): `\s` is ECMAScript
// white space (which has U+FEFF and lacks U+0085), `\p{L}`/`\p{N}` are the
// general categories of Unicode 17, and the contractions are matched in ASCII
// upper or lower case only (js-tiktoken spells the case variants out, so
// "'ſ" with U+017F, which case-folds to "s", is no contraction there).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::tokens {

// True when text is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// text with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal subpart, as the WHATWG (and Unicode-recommended) decoder does. This
// is the text a JavaScript tokenizer sees after decoding the same bytes.
std::string ReplaceInvalidUtf8(std::string_view text);

namespace internal {

enum CharClass : uint8_t {
  kEnd = 0,   // past the end of the text
  kLetter,    // \p{L}
  kNumber,    // \p{N}
  kSpace,     // \s other than CR and LF
  kNewline,   // CR or LF
  kOther,     // everything else
};

// The class of a code point of U+0080 or above.
CharClass ClassifyNonAscii(uint32_t cp);

struct CodePoint {
  uint32_t cp;
  uint8_t len;  // bytes in the text
  CharClass cls;
};

constexpr CharClass AsciiClassOf(unsigned c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return kLetter;
  if (c >= '0' && c <= '9') return kNumber;
  if (c == '\r' || c == '\n') return kNewline;
  if (c == '\t' || c == '\v' || c == '\f' || c == ' ') return kSpace;
  return kOther;
}

inline constexpr std::array<CharClass, 128> kAsciiClass = [] {
  std::array<CharClass, 128> table{};
  for (unsigned c = 0; c < 128; ++c) table[c] = AsciiClassOf(c);
  return table;
}();

// REQUIRES: [p, end) is well-formed UTF-8 and starts at a character boundary.
inline CodePoint PeekAt(const unsigned char* p, const unsigned char* end) {
  if (p >= end) return {0, 0, kEnd};
  const uint32_t c = p[0];
  if (c < 0x80) return {c, 1, kAsciiClass[c]};
  uint32_t cp;
  uint8_t len;
  if (c < 0xE0) {
    cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    len = 2;
  } else if (c < 0xF0) {
    cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    len = 3;
    // CJK ideographs and Hangul syllables make up most non-Latin text; both
    // blocks are letters throughout.
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3)) return {cp, len, kLetter};
  } else {
    cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    len = 4;
  }
  return {cp, len, ClassifyNonAscii(cp)};
}

}  // namespace internal

// Yields the pieces of a text in order; together they are the whole text.
// Not safe for concurrent use; cheap to create.
class Splitter {
 public:
  // REQUIRES: IsValidUtf8(text). The text must outlive the splitter.
  explicit Splitter(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // Stores the next piece and returns true, or returns false at the end.
  bool Next(std::string_view* piece) {
    if (p_ >= end_) return false;
    const unsigned char* start = p_;
    p_ = PieceEnd(start);
    *piece = std::string_view(reinterpret_cast<const char*>(start), size_t(p_ - start));
    return true;
  }

 private:
  const unsigned char* SkipClass(const unsigned char* q, internal::CharClass cls) const {
    for (;;) {
      if (q < end_ && *q < 0x80) {
        if (internal::kAsciiClass[*q] != cls) return q;
        ++q;
        continue;
      }
      const internal::CodePoint c = internal::PeekAt(q, end_);
      if (c.cls != cls) return q;
      q += c.len;
    }
  }

  const unsigned char* SkipNewlines(const unsigned char* q) const {
    while (q < end_ && (*q == '\r' || *q == '\n')) ++q;
    return q;
  }

  // Bytes after an apostrophe at q that complete a contraction, or 0.
  size_t ContractionLength(const unsigned char* q) const {
    const internal::CodePoint a = internal::PeekAt(q, end_);
    uint32_t folded = a.cp;
    if (folded >= 'A' && folded <= 'Z') folded += 'a' - 'A';
    switch (folded) {
      case 's':
      case 't':
      case 'm':
      case 'd':
        return a.len;
      case 'r':
      case 'v':
      case 'l': {
        const internal::CodePoint b = internal::PeekAt(q + a.len, end_);
        const uint32_t want = folded == 'l' ? 'l' : 'e';
        if (b.cp == want || b.cp == want - ('a' - 'A')) return size_t(a.len) + 1;
        return 0;
      }
      default:
        return 0;
    }
  }

  const unsigned char* PieceEnd(const unsigned char* s) const {
    using namespace internal;
    const CodePoint c = PeekAt(s, end_);
    const unsigned char* q = s + c.len;

    // 's 't 're 've 'm 'll 'd, any case.
    if (c.cp == '\'') {
      if (size_t n = ContractionLength(q)) return q + n;
    }
    // A run of letters, possibly led by one character that is neither a
    // letter, a number nor a line break.
    if (c.cls == kLetter) return SkipClass(q, kLetter);
    const CodePoint d = PeekAt(q, end_);
    if (d.cls == kLetter && (c.cls == kSpace || c.cls == kOther)) return SkipClass(q + d.len, kLetter);
    // One to three numbers.
    if (c.cls == kNumber) {
      if (d.cls != kNumber) return q;
      q += d.len;
      const CodePoint e = PeekAt(q, end_);
      return e.cls == kNumber ? q + e.len : q;
    }
    // A run of other characters, possibly led by a space, taking the line
    // breaks that follow it.
    if (c.cp == ' ' && d.cls == kOther) return SkipNewlines(SkipClass(q + d.len, kOther));
    if (c.cls == kOther) return SkipNewlines(SkipClass(q, kOther));

    // White space. Scan the whole run, noting its last line break and where
    // its last character starts.
    const unsigned char* last_newline = nullptr;
    const unsigned char* last_start = s;
    q = s;
    for (;;) {
      const CodePoint w = PeekAt(q, end_);
      if (w.cls == kNewline) {
        last_newline = q;
      } else if (w.cls != kSpace) {
        break;
      }
      last_start = q;
      q += w.len;
    }
    // \s*[\r\n]+ : up to and including the run's last line break.
    if (last_newline != nullptr) return last_newline + 1;
    // \s+(?!\S) : the whole run at the end of the text, else all of it but
    // the last character (which then leads the following piece).
    if (q >= end_) return q;
    if (last_start > s) return last_start;
    // \s+ : a single white-space character before a non-space.
    return q;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// All pieces of text. REQUIRES: IsValidUtf8(text).
std::vector<std::string_view> Split(std::string_view text);

}  // namespace pelmo::tokens
