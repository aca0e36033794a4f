/*
 * Turns nanosecond counts into text and text back into counts, in both directions on an unsigned
 * magnitude with the sign kept apart. The formatter fills a buffer from its right end, so it takes
 * the lowest digits and the unit letters first. The parser eats its input from the left, number
 * then unit, and adds each product to a running total. Its helpers shorten the view they are
 * given, so error texts quote a copy of the view taken at the start.
 */
#include "pkg/textutil/duration.h"

#include <cstdint>

#include "pkg/textutil/goquote.h"

namespace pelmo::textutil {
namespace {

using internal::TimeQuote;

constexpr uint64_t kSecond = 1'000'000'000;
// The magnitude of the smallest int64_t, one more than the largest. Parsing lets a total reach it,
// because only the sign decides whether it can be returned.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes v's low prec decimal digits as ".ddd" before w, omitting trailing
// zeros (and the dot when all are zero); returns the new start and v without
// those digits.
char* FormatFraction(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Once a non-zero digit is seen, later zeros count too: 1001000 with prec 6 skips three zeros,
    // then writes 1, 0, 0 and leaves v at 1, for ".001".
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* FormatInt(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

errs::Error Invalid(std::string_view orig) { return errs::Error::Plain("time: invalid duration " + TimeQuote(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]*; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before the multiplication, which could otherwise wrap round and pass the second test.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes [0-9]*, keeping the digits that fit; scale is 10^kept digits.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits that no longer fit are still consumed, so the unit comes next. As x and scale stop
    // together, x / scale stays the fraction cut to the kept digits.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitValue(std::string_view unit, uint64_t& out) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1'000},  {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                      // Greek small mu
      {"ms", 1'000'000},  {"s", kSecond}, {"m", 60 * kSecond}, {"h", 3600 * kSecond},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      out = u.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Unsigned negation also works for the smallest int64_t, giving 2^63, which a signed negation
  // could not hold.
  if (neg) u = uint64_t{0} - u;

  if (u < kSecond) {
    // Below one second the unit changes so that the integer part is non-zero.
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 MICRO SIGN is C2 B5
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    // 61000000001 ns gives the fraction .000000001 and leaves u = 61 whole seconds, which split
    // into 1 s and 1 m.
    w = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errs::Fail(Invalid(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return errs::Fail(Invalid(orig));
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return errs::Fail(Invalid(orig));
    // The length shrinks only if digits were read, which tells "5.s" and ".5s" from ".s".
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return errs::Fail(Invalid(orig));  // no digits, e.g. ".s"

    // The unit runs to the next digit or dot, so "1.5 s" yields the unit " s", which no table
    // entry matches.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return errs::Fail(errs::Error::Plain("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitValue(unit_name, unit)) {
      return errs::Fail(
          errs::Error::Plain("time: unknown unit " + TimeQuote(unit_name) + " in duration " + TimeQuote(orig)));
    }
    // 3000000h fails here, as 2^63 / 3600000000000 is 2562047. Dividing avoids a product that
    // wraps.
    if (v > kTwo63 / unit) return errs::Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return errs::Fail(Invalid(orig));
    }
    d += v;
    if (d > kTwo63) return errs::Fail(Invalid(orig));
  }
  // 2^63 is a valid result only with a minus sign, so this return comes ahead of the stricter test
  // below.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kTwo63 - 1) return errs::Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace pelmo::textutil
