#include "pkg/tools/builtin/literals.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmo::tools::builtin {
namespace {

// At most this many alternatives are searched for; more cost more scans
// than the regular expression's own pass.
constexpr size_t kMaxAlternatives = 8;

bool IsASCIILetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One requirement: a match holds at least one of these literals. Empty: none.
using Alternatives = std::vector<std::string>;

// How much a requirement filters: its weakest (shortest) literal, and fewer
// alternatives break a tie.
bool Better(const Alternatives& a, const Alternatives& b) {
  if (b.empty()) return !a.empty();
  if (a.empty()) return false;
  auto shortest = [](const Alternatives& x) {
    size_t n = x.front().size();
    for (const auto& s : x) n = std::min(n, s.size());
    return n;
  };
  const size_t sa = shortest(a), sb = shortest(b);
  if (sa != sb) return sa > sb;
  return a.size() < b.size();
}

// A small recursive-descent reader of RE2 syntax that knows only what it
// needs: which bytes a match must contain. Anything unknown makes it give up
// (ok_ false), which means no prefilter.
class Reader {
 public:
  Reader(std::string_view p, bool caseless) : p_(p), caseless_(caseless) {}

  Alternatives Run() {
    Alternatives out = Alternation();
    if (!ok_ || i_ != p_.size()) return {};
    return out;
  }

 private:
  bool AtEnd() const { return i_ >= p_.size(); }
  char Peek() const { return p_[i_]; }

  // branch ('|' branch)*: a match contains what one of the branches requires.
  Alternatives Alternation() {
    Alternatives all = Concat();
    bool every = !all.empty();
    while (ok_ && !AtEnd() && Peek() == '|') {
      ++i_;
      Alternatives more = Concat();
      if (more.empty()) every = false;
      all.insert(all.end(), more.begin(), more.end());
    }
    if (!every || all.size() > kMaxAlternatives) return {};
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }

  enum class Quant { kOnce, kOneOrMore, kOptional };

  // What follows an atom. A repetition in braces may allow zero: counted as
  // optional, whatever its bounds.
  Quant Quantifier() {
    if (AtEnd()) return Quant::kOnce;
    Quant q = Quant::kOnce;
    const char c = Peek();
    if (c == '*' || c == '?') {
      ++i_;
      q = Quant::kOptional;
    } else if (c == '+') {
      ++i_;
      q = Quant::kOneOrMore;
    } else if (c == '{') {
      // A well-formed {n}, {n,} or {n,m}; any other brace would be a literal
      // to RE2, which this reader does not try to follow.
      size_t j = i_ + 1;
      size_t digits = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j, ++digits;
      if (digits == 0) return Fail(), q;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return Fail(), q;
      i_ = j + 1;
      q = Quant::kOptional;
    } else {
      return q;
    }
    if (!AtEnd() && Peek() == '?') ++i_;  // non-greedy: the same bytes
    if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{')) Fail();
    return q;
  }

  void Fail() { ok_ = false; }

  // A sequence of atoms up to '|', ')' or the end. Its requirement is the
  // best of its literal runs (consecutive bytes every match holds) and the
  // requirements of its mandatory groups.
  Alternatives Concat() {
    Alternatives best;
    std::string run;
    auto end_run = [&] {
      if (run.size() >= kMinRequiredLiteral) {
        Alternatives one{run};
        if (Better(one, best)) best = std::move(one);
      }
      run.clear();
    };
    while (ok_ && !AtEnd() && Peek() != '|' && Peek() != ')') {
      // The atom: literal bytes (empty when it is no literal) or a group.
      std::string literal;
      std::optional<Alternatives> group;
      const char c = Peek();
      if (c == '\\') {
        if (i_ + 1 >= p_.size()) return Fail(), Alternatives{};
        const auto e = static_cast<unsigned char>(p_[i_ + 1]);
        if (e < 0x80 && !std::isalnum(e)) {
          literal.assign(1, static_cast<char>(e));  // an escaped punctuation byte stands for itself
          i_ += 2;
        } else if (e == 'p' || e == 'P') {
          // \pL or \p{Name}: a class.
          i_ += 2;
          if (!AtEnd() && Peek() == '{') {
            const size_t close = p_.find('}', i_);
            if (close == std::string_view::npos) return Fail(), Alternatives{};
            i_ = close + 1;
          } else if (!AtEnd()) {
            ++i_;
          }
        } else if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S' || e == 'b' ||
                   e == 'B' || e == 'A' || e == 'z' || e == 'C') {
          i_ += 2;  // a class or an empty-width assertion
        } else {
          return Fail(), Alternatives{};  // \x, \Q...\E, octal and the rest: not followed
        }
      } else if (c == '[') {
        if (!SkipClass()) return Fail(), Alternatives{};
      } else if (c == '(') {
        ++i_;
        if (!AtEnd() && Peek() == '?') {
          if (p_.substr(i_, 2) == "?:") {
            i_ += 2;
          } else if (p_.substr(i_, 3) == "?P<") {
            const size_t close = p_.find('>', i_);
            if (close == std::string_view::npos) return Fail(), Alternatives{};
            i_ = close + 1;
          } else {
            return Fail(), Alternatives{};  // flags such as (?i) change what a literal is
          }
        }
        group = Alternation();
        if (!ok_ || AtEnd() || Peek() != ')') return Fail(), Alternatives{};
        ++i_;
      } else if (c == '.' || c == '^' || c == '$') {
        ++i_;
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        return Fail(), Alternatives{};  // a quantifier with nothing before it
      } else {
        // A literal character, a whole UTF-8 sequence when it is not ASCII.
        size_t w = 1;
        const auto lead = static_cast<unsigned char>(c);
        if (lead >= 0xC0) w = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i_ + w > p_.size()) return Fail(), Alternatives{};
        literal.assign(p_.substr(i_, w));
        i_ += w;
      }

      const Quant q = Quantifier();
      if (!ok_) return {};
      if (group) {
        end_run();
        if (q != Quant::kOptional && Better(*group, best)) best = std::move(*group);
        continue;
      }
      if (literal.empty() || q == Quant::kOptional) {
        end_run();
        continue;
      }
      if (caseless_) {
        const auto u = static_cast<unsigned char>(literal[0]);
        // Non-ASCII case folding, and k and s (which fold to non-ASCII
        // letters), are left to the regular expression.
        if (literal.size() != 1 || u >= 0x80 || (u | 0x20) == 'k' || (u | 0x20) == 's') {
          end_run();
          continue;
        }
        literal[0] = LowerASCII(literal[0]);
      }
      run += literal;
      if (q == Quant::kOneOrMore) end_run();  // what follows is not adjacent
    }
    end_run();
    return best;
  }

  // [...] with its RE2 forms: a leading ^, a leading ] taken literally,
  // escapes, and [:name:] inside.
  bool SkipClass() {
    ++i_;
    if (!AtEnd() && Peek() == '^') ++i_;
    if (!AtEnd() && Peek() == ']') ++i_;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[' && p_.substr(i_, 2) == "[:") {
        const size_t close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return false;
        i_ = close + 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  std::string_view p_;
  bool caseless_;
  size_t i_ = 0;
  bool ok_ = true;
};

}  // namespace

std::vector<std::string> RequiredLiterals(std::string_view pattern, bool caseless) {
  if (pattern.find('\0') != std::string_view::npos) return {};
  return Reader(pattern, caseless).Run();
}

LiteralFinder::LiteralFinder(std::vector<std::string> literals, bool caseless)
    : literals_(std::move(literals)), caseless_(caseless) {
  for (const auto& l : literals_) longest_ = std::max(longest_, l.size());
}

bool LiteralFinder::MatchesAt(const char* p, const std::string& lit) const {
  if (!caseless_) return std::memcmp(p, lit.data(), lit.size()) == 0;
  for (size_t j = 0; j < lit.size(); ++j) {
    if (LowerASCII(p[j]) != lit[j]) return false;
  }
  return true;
}

size_t LiteralFinder::FindScalar(const char* b, size_t from, size_t end) const {
  if (literals_.size() == 1 && !caseless_) {
    const std::string& lit = literals_.front();
    if (end - from < lit.size()) return std::string_view::npos;
    const void* hit = ::memmem(b + from, end - from, lit.data(), lit.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - b) : std::string_view::npos;
  }
  for (size_t at = from; at < end; ++at) {
    for (const auto& lit : literals_) {
      if (lit.size() <= end - at && MatchesAt(b + at, lit)) return at;
    }
  }
  return std::string_view::npos;
}

size_t LiteralFinder::Find(const char* b, size_t from, size_t end) const {
  if (literals_.empty() || from >= end) return std::string_view::npos;
#if defined(__SSE2__)
  // Per 16 positions, compare the first and the last byte of each literal at
  // once and check the few positions where both agree (Muła's generic SIMD
  // substring search). A caseless letter is compared with its case bit set.
  struct Probe {
    __m128i first, last, first_fold, last_fold;
  };
  Probe probes[kMaxAlternatives];
  const size_t count = std::min(literals_.size(), kMaxAlternatives);
  for (size_t k = 0; k < count; ++k) {
    const std::string& lit = literals_[k];
    const auto f = static_cast<unsigned char>(lit.front());
    const auto l = static_cast<unsigned char>(lit.back());
    const bool ff = caseless_ && IsASCIILetter(f);
    const bool lf = caseless_ && IsASCIILetter(l);
    probes[k].first = _mm_set1_epi8(static_cast<char>(f));
    probes[k].last = _mm_set1_epi8(static_cast<char>(l));
    probes[k].first_fold = _mm_set1_epi8(static_cast<char>(ff ? 0x20 : 0));
    probes[k].last_fold = _mm_set1_epi8(static_cast<char>(lf ? 0x20 : 0));
  }
  size_t at = from;
  while (at + longest_ - 1 + 16 <= end) {
    size_t found = std::string_view::npos;
    for (size_t k = 0; k < count; ++k) {
      const std::string& lit = literals_[k];
      const __m128i bf = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)), probes[k].first_fold);
      const __m128i bl = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + lit.size() - 1)),
                                      probes[k].last_fold);
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(bf, probes[k].first), _mm_cmpeq_epi8(bl, probes[k].last))));
      while (mask != 0) {
        const size_t pos = at + static_cast<size_t>(__builtin_ctz(mask));
        if (pos >= found) break;
        if (MatchesAt(b + pos, lit)) {
          found = pos;
          break;
        }
        mask &= mask - 1;
      }
    }
    if (found != std::string_view::npos) return found;
    at += 16;
  }
  return FindScalar(b, at, end);
#else
  return FindScalar(b, from, end);
#endif
}

}  // namespace pelmo::tools::builtin
