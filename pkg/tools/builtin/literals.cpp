#include "pkg/tools/builtin/literals.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmo::tools::builtin {
namespace {

// At most this many alternatives are searched for; more cost more scans
// than the regular expression's own pass.
constexpr size_t kMaxAlternatives = 8;

bool IsASCIILetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool MatchesAt(const char* p, const std::string& lit, bool caseless) {
  if (!caseless) return std::memcmp(p, lit.data(), lit.size()) == 0;
  for (size_t j = 0; j < lit.size(); ++j) {
    if (LowerASCII(p[j]) != lit[j]) return false;
  }
  return true;
}

// How common each byte value is in source code and text: 0 for the rarest,
// 255 for the most common (the space). Made by bench/byte_ranks.py from the
// C headers, Python, Perl and JavaScript sources and the plain-text
// documentation of a Debian system, each group weighing the same.
constexpr uint8_t kByteRank[256] = {
      0,   1,   2,   3,   4,   5,   6,   7,   8, 196, 246,   9,  71,  76,  10,  11,
     12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,
    255, 167, 201, 205, 208, 162, 174, 222, 234, 235, 229, 166, 230, 226, 233, 236,
    220, 209, 200, 192, 189, 190, 185, 180, 186, 187, 223, 214, 175, 225, 197, 163,
    170, 219, 184, 210, 194, 227, 188, 182, 179, 218, 165, 172, 212, 191, 211, 206,
    202, 164, 213, 224, 221, 181, 178, 171, 177, 169, 161, 199, 183, 198, 160, 239,
    195, 247, 231, 243, 244, 254, 238, 232, 241, 250, 193, 216, 245, 237, 251, 249,
    240, 176, 248, 252, 253, 242, 217, 215, 207, 228, 173, 204, 168, 203, 157,  60,
    155,  99, 136, 110, 123,  94, 100, 121, 130, 105,  81,  80, 111,  90,  84,  82,
    116, 103, 104, 124, 153, 144, 137,  95, 127, 151, 108,  92, 140, 126,  93, 145,
    133, 128, 112, 122, 141, 119, 117, 113, 101, 152,  89, 150, 109,  91,  87,  86,
    125, 102, 118,  88, 120, 107, 106,  96, 143, 134, 139, 135,  98, 147, 114, 148,
     28,  29, 156, 158, 131, 138,  75,  30,  59,  57,  54,  79,  73,  55, 132,  85,
    154, 142,  78,  65,  64,  77,  72,  83, 115,  97,  68,  70,  31,  32,  33,  34,
    146, 129, 159,  58,  62,  74,  69,  63,  61,  67,  56,  35,  36,  37,  38, 149,
     66,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,
};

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
  probes_.reserve(literals_.size());
  for (const auto& l : literals_) {
    // A caseless letter is as common as both of its cases.
    auto rank = [&](size_t i) {
      const auto c = static_cast<unsigned char>(l[i]);
      if (!caseless_ || !IsASCIILetter(c)) return kByteRank[c];
      return std::max(kByteRank[c & ~0x20u], kByteRank[c | 0x20u]);
    };
    size_t first = 0;
    for (size_t i = 1; i < l.size(); ++i) {
      if (rank(i) < rank(first)) first = i;
    }
    size_t second = first;
    for (size_t i = 0; i < l.size(); ++i) {
      if (i != first && (second == first || rank(i) < rank(second))) second = i;
    }
    Probe p;
    p.off1 = static_cast<uint32_t>(first);
    p.off2 = static_cast<uint32_t>(second);
    p.byte1 = static_cast<uint8_t>(l[first]);
    p.byte2 = static_cast<uint8_t>(l[second]);
    p.fold1 = caseless_ && IsASCIILetter(p.byte1) ? 0x20 : 0;
    p.fold2 = caseless_ && IsASCIILetter(p.byte2) ? 0x20 : 0;
    probes_.push_back(p);
  }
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
      if (lit.size() <= end - at && MatchesAt(b + at, lit, caseless_)) return at;
    }
  }
  return std::string_view::npos;
}

// The vector kernels: per block of positions, compare the two probe bytes of
// each literal at once and check the few positions where both agree (Muła's
// generic SIMD substring search, with the rarest bytes rather than the first
// and the last). Each scans whole blocks from *next on while every load
// stays before end, and leaves *next after the last block it scanned.
namespace {

struct Scan {
  const std::vector<std::string>& literals;
  const std::vector<LiteralFinder::Probe>& probes;
  bool caseless;
  size_t longest;
};

// The earliest position of a literal among the candidates of mask (bit i:
// position at + i), or npos. Candidates at or after found are not checked.
template <class Mask>
size_t FirstCandidate(const Scan& s, size_t k, const char* b, size_t at, Mask mask, size_t found) {
  while (mask != 0) {
    const size_t pos = at + static_cast<size_t>(__builtin_ctzll(mask));
    if (pos >= found) break;
    if (MatchesAt(b + pos, s.literals[k], s.caseless)) return pos;
    mask &= mask - 1;
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)
size_t ScanSSE2(const Scan& s, const char* b, size_t* next, size_t end) {
  struct Splat {
    __m128i byte1, byte2, fold1, fold2;
  };
  Splat splat[kMaxAlternatives];
  const size_t count = std::min(s.probes.size(), kMaxAlternatives);
  for (size_t k = 0; k < count; ++k) {
    const LiteralFinder::Probe& p = s.probes[k];
    splat[k] = {_mm_set1_epi8(static_cast<char>(p.byte1)), _mm_set1_epi8(static_cast<char>(p.byte2)),
                _mm_set1_epi8(static_cast<char>(p.fold1)), _mm_set1_epi8(static_cast<char>(p.fold2))};
  }
  size_t at = *next;  // a local: stores through b could otherwise alias it
  while (at + s.longest - 1 + 16 <= end) {
    size_t found = std::string_view::npos;
    for (size_t k = 0; k < count; ++k) {
      const LiteralFinder::Probe& p = s.probes[k];
      const __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + p.off1)), splat[k].fold1);
      const __m128i y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + p.off2)), splat[k].fold2);
      const auto mask = static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, splat[k].byte1), _mm_cmpeq_epi8(y, splat[k].byte2))));
      found = std::min(found, FirstCandidate(s, k, b, at, mask, found));
    }
    if (found != std::string_view::npos) return *next = at, found;
    at += 16;
  }
  *next = at;
  return std::string_view::npos;
}
#endif

#if defined(__x86_64__)
// Bit i set when both probe bytes of the literal agree at position p + i;
// with kFold, data bytes are compared with their case bit set where the
// fold vectors say so.
template <bool kFold>
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t PairMask32(const char* p, uint32_t off1, uint32_t off2,
                                                                      __m256i byte1, __m256i byte2, __m256i fold1,
                                                                      __m256i fold2) {
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + off1));
  __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + off2));
  if constexpr (kFold) {
    x = _mm256_or_si256(x, fold1);
    y = _mm256_or_si256(y, fold2);
  }
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, byte1), _mm256_cmpeq_epi8(y, byte2))));
}

// N literals known at compile time, so that their probes stay in registers;
// 64 positions per step.
template <size_t N, bool kFold>
[[gnu::target("avx2")]] size_t ScanFixedAVX2(const Scan& s, const char* b, size_t* next, size_t end) {
  __m256i byte1[N], byte2[N], fold1[N], fold2[N];
  uint32_t off1[N], off2[N];
  for (size_t k = 0; k < N; ++k) {
    const LiteralFinder::Probe& p = s.probes[k];
    byte1[k] = _mm256_set1_epi8(static_cast<char>(p.byte1));
    byte2[k] = _mm256_set1_epi8(static_cast<char>(p.byte2));
    fold1[k] = _mm256_set1_epi8(static_cast<char>(p.fold1));
    fold2[k] = _mm256_set1_epi8(static_cast<char>(p.fold2));
    off1[k] = p.off1;
    off2[k] = p.off2;
  }
  size_t at = *next;
  while (at + s.longest - 1 + 64 <= end) {
    uint64_t mask[N];
    uint64_t any = 0;
    for (size_t k = 0; k < N; ++k) {
      const char* p = b + at;
      mask[k] = PairMask32<kFold>(p, off1[k], off2[k], byte1[k], byte2[k], fold1[k], fold2[k]) |
                static_cast<uint64_t>(
                    PairMask32<kFold>(p + 32, off1[k], off2[k], byte1[k], byte2[k], fold1[k], fold2[k]))
                    << 32;
      any |= mask[k];
    }
    if (any != 0) {
      size_t found = std::string_view::npos;
      for (size_t k = 0; k < N; ++k) {
        if (mask[k] != 0) found = std::min(found, FirstCandidate(s, k, b, at, mask[k], found));
      }
      if (found != std::string_view::npos) return *next = at, found;
    }
    at += 64;
  }
  *next = at;
  return std::string_view::npos;
}

template <size_t N>
size_t ScanFixedAVX2(const Scan& s, const char* b, size_t* next, size_t end) {
  return s.caseless ? ScanFixedAVX2<N, true>(s, b, next, end) : ScanFixedAVX2<N, false>(s, b, next, end);
}

// Up to four literals in registers; more (rare: alternatives are few) go
// through the SSE2 kernel.
size_t ScanAVX2(const Scan& s, const char* b, size_t* next, size_t end) {
  switch (std::min(s.probes.size(), kMaxAlternatives)) {
    case 1:
      return ScanFixedAVX2<1>(s, b, next, end);
    case 2:
      return ScanFixedAVX2<2>(s, b, next, end);
    case 3:
      return ScanFixedAVX2<3>(s, b, next, end);
    case 4:
      return ScanFixedAVX2<4>(s, b, next, end);
    default:
      return std::string_view::npos;
  }
}
#endif

}  // namespace

size_t LiteralFinder::FindWith(Simd simd, const char* b, size_t from, size_t end) const {
  if (literals_.empty() || from >= end) return std::string_view::npos;
  size_t at = from;
  const Scan scan{literals_, probes_, caseless_, longest_};
  (void)scan;
#if defined(__x86_64__)
  if (simd == Simd::kAVX2) {
    if (const size_t hit = ScanAVX2(scan, b, &at, end); hit != std::string_view::npos) return hit;
  }
#endif
#if defined(__SSE2__)
  if (simd != Simd::kNone) {
    if (const size_t hit = ScanSSE2(scan, b, &at, end); hit != std::string_view::npos) return hit;
  }
#endif
  (void)simd;
  return FindScalar(b, at, end);
}

}  // namespace pelmo::tools::builtin
