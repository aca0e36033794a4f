/*
 * Turns the text of an auto-compaction setting into a token count and a canonical spelling.
 * ParseAutoCompactSpec trims and lowercases the text, picks out the off words, then reads a
 * percentage or a count through ReadFloat; ShortestNumber writes percentages and K/M values back.
 * NormalizeKeepRecentTurns stands apart and folds a turn count into its accepted values.
 */
#include "pkg/compact/threshold.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::compact {

namespace {

// Below 2^53, so a double holds every whole count up to here exactly.
constexpr double kMaxTokens = 1e15;

// A whole decimal floating-point number (sign, digits, point, exponent);
// nothing else, no hex, no inf/nan.
bool ReadFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  for (char c : s) {
    // strtod alone would also take leading blanks, hex, "inf" and "nan"; this filter keeps them
    // out.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  const std::string str(s);
  char* end = nullptr;
  out = std::strtod(str.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1e" and "1.2.3" leave end short of the
  // text and are refused. "1e999" overflows to infinity and fails the second test.
  return end == str.c_str() + str.size() && std::isfinite(out);
}

}  // namespace

// Takes digits and exponent from to_chars and places the point itself: 256 comes as "2.56e+02", so
// 3 digits go before the point; 0.05 comes as "5e-02", so one zero goes between "0." and "5". v
// must be finite, as the split needs an 'e'.
std::string ShortestNumber(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // d[.ddd]e±XX
  const size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    return out;
  }
  const auto point = static_cast<size_t>(exp) + 1;
  if (digits.size() <= point) {
    out += digits + std::string(point - digits.size(), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

errs::Result<AutoCompactSpec> ParseAutoCompactSpec(std::string_view spec, int64_t context_window) {
  const std::string t = textutil::ToLower(textutil::TrimSpace(spec));
  if (t.empty() || t == "0" || t == "off" || t == "none" || t == "disable" || t == "disabled") {
    return AutoCompactSpec{};
  }
  if (t.back() == '%') {
    double p = 0;
    const std::string_view num = textutil::TrimSpace(std::string_view(t).substr(0, t.size() - 1));
    if (!ReadFloat(num, p) || p <= 0 || p > 100) {
      return errs::Fail(errs::Errorf("invalid percent {} (want 1..100, e.g. 80%)", textutil::Quote(spec)));
    }
    if (context_window <= 0) {
      return errs::Fail(errs::Errorf("cannot resolve {}: context window unknown", textutil::Quote(spec)));
    }
    // p is on the 0 to 100 scale: 12.5% of a 200000 window is 25000.
    const double tokens = std::round(static_cast<double>(context_window) * p / 100);
    return AutoCompactSpec{static_cast<int64_t>(tokens), ShortestNumber(p) + "%"};
  }
  double mult = 1;
  std::string_view rest = t;
  std::string suffix;
  if (t.back() == 'k') {
    mult = 1000;
    suffix = "K";
    rest.remove_suffix(1);
  } else if (t.back() == 'm') {
    mult = 1000000;
    suffix = "M";
    rest.remove_suffix(1);
  }
  double v = 0;
  // A count beyond kMaxTokens is no threshold any model reaches, and beyond
  // the 64-bit range it cannot even be held.
  if (!ReadFloat(textutil::TrimSpace(rest), v) || v <= 0 || mult * v > kMaxTokens) {
    return errs::Fail(
        errs::Errorf("invalid threshold {} (want e.g. 512000, 256K, 1.5M, or 15%)", textutil::Quote(spec)));
  }
  const auto tokens = static_cast<int64_t>(std::round(mult * v));
  // to_string rather than ShortestNumber, which would turn 2000000 into "2e+06".
  if (suffix.empty()) return AutoCompactSpec{tokens, std::to_string(tokens)};
  return AutoCompactSpec{tokens, ShortestNumber(v) + suffix};
}

int64_t NormalizeKeepRecentTurns(int64_t n) {
  if (n < 0) return -1;
  if (n == 0) return 0;
  return n < 3 ? 3 : n;
}

}  // namespace pelmo::compact
