/*
 * Splits a raw query string into items and decodes names and values one by one. Both public
 * readers pass a callback to the same splitter, whose return value decides whether the walk goes
 * on. Splitting comes before decoding, so an escaped "&" or "=" stays part of its value.
 */
#include "pkg/httpkit/query.h"

namespace pelmo::httpkit {

namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(name, value) for each item, raw, until fn returns true.
template <typename Fn>
void EachItem(std::string_view query, Fn fn) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    // Only the first "=" separates, so "v=a=b" gives the value "a=b"; without one, substr(0, npos)
    // takes the whole item as the name.
    const size_t eq = item.find('=');
    if (fn(item.substr(0, eq), eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1))) return;
  }
}

}  // namespace

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign; skipping both digits means the result is not
      // read again and turned into a blank.
      out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  EachItem(query, [&](std::string_view name, std::string_view value) {
    out.emplace_back(QueryUnescape(name), QueryUnescape(value));
    return false;
  });
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  std::string found;
  EachItem(query, [&](std::string_view n, std::string_view value) {
    if (QueryUnescape(n) != name) return false;
    found = QueryUnescape(value);
    // Stops at the first match even when its value is empty, so "token=&token=x" yields "".
    return true;
  });
  return found;
}

}  // namespace pelmo::httpkit
