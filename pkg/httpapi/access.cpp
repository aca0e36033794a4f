#include "pkg/httpapi/access.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/httpkit/token.h"
#include "pkg/netkit/loopback.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/textutil/ascii.h"

namespace pelmo::httpapi {

namespace {

// An IP address in binary form, so "::1" and "0:0::1" compare equal.
struct IP {
  int family = 0;
  unsigned char bytes[16] = {};

  bool operator==(const IP& o) const {
    return family == o.family && std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
  }
};

// Parses an IPv4 literal, or with v6 an IPv6 literal; inet_pton takes only
// whole literals, so "127.0.0.1.evil.com" is not one.
bool ParseIP(std::string_view text, bool v6, IP* out) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string s(text);
  out->family = v6 ? AF_INET6 : AF_INET;
  return inet_pton(out->family, s.c_str(), out->bytes) == 1;
}

bool IsWildcard(const IP& ip) {
  static const unsigned char kZero[16] = {};
  return std::memcmp(ip.bytes, kZero, ip.family == AF_INET ? 4 : 16) == 0;
}

// The host of "host:port", "[v6]:port" or a bare host, brackets removed.
std::string_view HostOfAddress(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    return close == std::string_view::npos ? addr.substr(1) : addr.substr(1, close - 1);
  }
  const size_t colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

}  // namespace

bool HostMatches(std::string_view header, const Bound& bound) {
  std::string_view host, rest;
  bool bracketed = false;
  if (!header.empty() && header.front() == '[') {
    const size_t close = header.find(']');
    if (close == std::string_view::npos) return false;
    host = header.substr(1, close - 1);
    rest = header.substr(close + 1);
    bracketed = true;
  } else {
    const size_t colon = header.find(':');
    host = header.substr(0, colon);
    if (colon != std::string_view::npos) rest = header.substr(colon);
  }
  if (host.empty()) return false;

  int port = 80;  // what a client means by a Host without a port
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    if (rest.front() != ':' || digits.empty() || digits.size() > 5) return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  }
  if (port != bound.port) return false;

  IP want, got;
  const bool want_v6 = bound.host.find(':') != std::string::npos;
  if (!ParseIP(bound.host, want_v6, &want)) return false;
  const bool is_ip = ParseIP(host, bracketed, &got);
  // Only an IPv6 literal belongs in brackets, and it must be in them.
  if (bracketed && !is_ip) return false;
  const bool loopback_name = netkit::IsLoopbackName(host);
  // Bound to a loopback address: that address, or the name "localhost";
  // another loopback address is not where this server listens.
  if (netkit::IsLoopbackName(bound.host)) return is_ip ? got == want : loopback_name;
  if (IsWildcard(want)) return is_ip || loopback_name;
  return is_ip && got == want;
}

bool Authorized(std::string_view authorization, std::string_view token) {
  return httpkit::TokenEqual(token, httpkit::TokenFromBearer(authorization));
}

bool IsJSONContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return textutil::EqualFoldASCII(media, "application/json");
}

bool IsLoopbackAddress(std::string_view addr) {
  const std::string_view host = HostOfAddress(addr);
  return !host.empty() && netkit::IsLoopbackName(host);
}

errs::Result<std::string> NewToken() { return httpkit::NewHexToken(); }

errs::Result<std::string> WriteTokenFile(const std::string& dir, int port, std::string_view token) {
  if (auto st = platform::EnsurePrivateDir(dir); !st) return errs::Fail(st.error());
  const std::string path = (std::filesystem::path(dir) / fmt::format("serve-{}.token", port)).string();
  if (auto st = platform::WriteFileAtomic(path, std::string(token) + "\n", 0600); !st) return errs::Fail(st.error());
  return path;
}

}  // namespace pelmo::httpapi
