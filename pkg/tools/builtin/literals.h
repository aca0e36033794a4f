// Required literals of a search pattern, and a scanner that finds them.
//
// grep checks only the lines that hold one of a pattern's required literals
// (a byte string that every match must contain): the scan for the literals
// runs at memory speed, where the regular expression's own scan crawls a
// byte at a time whenever the pattern does not start with a literal (a
// leading \b, a character class, an alternation, case-insensitive text).
// The regular expression still decides every line, so a literal set that is
// too weak costs time, never a match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/builtin/scan.h"

namespace pelmo::tools::builtin {

// Literals found shorter than this are not worth a prefilter.
inline constexpr size_t kMinRequiredLiteral = 3;

// Literals of which every match of pattern (RE2 syntax) contains at least
// one; empty when none of kMinRequiredLiteral bytes or more is known. With
// caseless (the pattern runs under (?i)) the literals are ASCII and lower
// case, to be found without regard to ASCII case; they never hold k or s,
// whose case folding reaches beyond ASCII (U+212A KELVIN SIGN, U+017F LONG S).
// Conservative: a construct the analysis does not know gives fewer literals
// or none, never a wrong one.
std::vector<std::string> RequiredLiterals(std::string_view pattern, bool caseless);

// Finds the earliest occurrence of any of a few literals. A plain value;
// safe for concurrent use once built.
class LiteralFinder {
 public:
  LiteralFinder() = default;
  // REQUIRES: every literal is non-empty; with caseless, ASCII lower case.
  LiteralFinder(std::vector<std::string> literals, bool caseless);

  bool empty() const { return literals_.empty(); }

  // Offset of the first byte of the earliest occurrence in [from, end) of b,
  // or std::string_view::npos.
  size_t Find(const char* b, size_t from, size_t end) const { return FindWith(BestSimd(), b, from, end); }
  // The same with the given kernel, so that tests cover each one.
  // REQUIRES: the CPU runs simd (simd <= BestSimd()).
  size_t FindWith(Simd simd, const char* b, size_t from, size_t end) const;

  // The two bytes of a literal that its scan compares first: the rarest two
  // in source code and text, which few positions hold both of.
  struct Probe {
    uint32_t off1 = 0, off2 = 0;     // offsets in the literal; equal for a one-byte literal
    uint8_t byte1 = 0, byte2 = 0;    // lower case when folded
    uint8_t fold1 = 0, fold2 = 0;    // 0x20 for a caseless letter (compared with its case bit set), else 0
  };

 private:
  size_t FindScalar(const char* b, size_t from, size_t end) const;

  std::vector<std::string> literals_;
  std::vector<Probe> probes_;  // one per literal
  bool caseless_ = false;
  size_t longest_ = 0;

};

}  // namespace pelmo::tools::builtin
