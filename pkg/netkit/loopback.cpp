/*
 * Decides from text alone, with no DNS lookup, whether a host, a Host header or an Origin value
 * means loopback. The checks nest: the origin check strips the scheme and hands the rest to the
 * host check, which splits off the port and passes the bare host on to the name or address check.
 * Text that does not fit the expected form makes the answer false.
 */
#include "pkg/netkit/loopback.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "pkg/textutil/ascii.h"

namespace pelmo::netkit {

namespace {

bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// inet_pton accepts only complete dotted quads and plain IPv6 text, which is
// what keeps "127.0.0.1.evil.com" or "0x7f.1" from passing as loopback.
bool IsLoopbackIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so the longest text let through has 45
  // characters.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string s(text);
  unsigned char addr[16];
  if (inet_pton(AF_INET, s.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), addr) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, kLoopback6, 16) == 0) return true;
  return std::memcmp(addr, kMappedPrefix, 12) == 0 && addr[12] == 127;
}

}  // namespace

bool IsLoopbackName(std::string_view host) {
  return textutil::EqualFoldASCII(host, "localhost") || IsLoopbackIP(host);
}

bool IsLoopbackHost(std::string_view host_header) {
  std::string_view host = host_header;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:9" close is 4, which leaves ":9" as rest and "::1" as host.
    rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    // Only IPv6 belongs in brackets.
    if (host.find(':') == std::string_view::npos || !IsLoopbackIP(host)) return false;
  } else {
    // Cutting at the first colon turns a bare "::1" into an empty host, which fails the name check
    // below.
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      rest = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.find(':') != std::string_view::npos || !IsLoopbackName(host)) return false;
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && IsPort(rest.substr(1));
}

bool IsLoopbackOrigin(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (!textutil::EqualFoldASCII(scheme, "http") && !textutil::EqualFoldASCII(scheme, "https")) return false;
  // An origin is scheme://host[:port] and nothing more.
  return IsLoopbackHost(origin.substr(sep + 3));
}

}  // namespace pelmo::netkit
