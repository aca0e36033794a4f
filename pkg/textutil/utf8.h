// UTF-8 text handling with Go's observable semantics: a byte that does not
// start a valid encoding is one rune U+FFFD of width 1, surrogates and
// overlong forms are invalid, and "space" is Go's unicode.IsSpace set.
//
// Everything here is a pure function and safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::textutil {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded rune and the bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t width;  // 0 only for empty input
};

// The first rune of s. An invalid or truncated encoding gives
// {kRuneError, 1}; empty input gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 encoding of r; surrogates and values past U+10FFFF are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True for a byte of the form 10xxxxxx.
inline bool IsContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

// The cut point for at most n bytes: n itself when s is not longer, else n
// moved back while it is above 0 and the byte at it is a continuation byte.
size_t SafeCutPoint(std::string_view s, size_t n);
// s up to SafeCutPoint(s, n).
std::string SafeCut(std::string_view s, size_t n);

// The longest prefix of at most n bytes that does not end inside a valid
// multi-byte character. Unlike SafeCut, stray continuation bytes count as
// characters of their own, so invalid input is never cut further back than
// needed.
std::string TruncateBytesUTF8(std::string_view s, size_t n);

// The number of runes; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Every run of invalid bytes replaced by replacement (which may be empty).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the
// White_Space characters above Latin-1.
bool IsSpace(char32_t r);
// A letter (categories Lu, Ll, Lt, Lm, Lo) or a decimal digit (Nd): Go's
// unicode.IsLetter(r) || unicode.IsDigit(r).
bool IsLetterOrDigit(char32_t r);
// r's simple lower-case form (r itself when it has none).
char32_t ToLowerRune(char32_t r);
// s without leading and trailing white space (a view into s).
std::string_view TrimSpace(std::string_view s);
// The runs of non-space text between white space.
std::vector<std::string> Fields(std::string_view s);

// Every rune mapped to its simple lower-case form. As in Go, invalid bytes
// become U+FFFD unless the text is pure ASCII.
std::string ToLower(std::string_view s);
// Equality under simple Unicode case folding ("Go" == "GO", "K" == Kelvin
// sign). Invalid bytes all decode to U+FFFD and so compare equal, as in Go.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace pelmo::textutil
