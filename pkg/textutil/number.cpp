#include "pkg/textutil/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace pelmo::textutil {
namespace {

// The shortest round-trip decimal digits d1 d2 ... dn of |f| and the decimal
// exponent e with |f| = d1.d2...dn x 10^e.
struct Decimal {
  bool neg = false;
  std::string digits;
  int exp = 0;
};

Decimal Shortest(double f) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

std::string Exponent(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  const int e = std::abs(d.exp);
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

std::string Plain(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  const int dp = d.exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(d.digits, static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  const Decimal d = Shortest(f);
  // With the shortest digits Go decides by a fixed precision of 6, not by the
  // digit count: exponent form below 1e-4 and from 1e6 on.
  if (d.exp < -4 || d.exp >= 6) return Exponent(d);
  return Plain(d);
}

std::string FormatFloatJSON(double f) {
  const double a = std::fabs(f);
  const Decimal d = Shortest(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string out = Exponent(d);
    // Go's JSON writes e-07 as e-7 (but keeps e+21).
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  return Plain(d);
}

}  // namespace pelmo::textutil
