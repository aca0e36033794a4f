#include "pkg/httpclient/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace pelmo::httpclient {

namespace {

struct V4Range {
  uint32_t base;
  int bits;
};

// Ranges that are not global unicast (IANA special-purpose registry).
constexpr V4Range kV4Blocked[] = {
    {0x00000000, 8},   // "this network", 0.0.0.0 included
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local, 169.254.169.254 included
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0586300, 24},  // 6to4 relay anycast (deprecated)
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, 255.255.255.255 included
};

bool PublicV4(uint32_t a) {
  for (const auto& r : kV4Blocked) {
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

uint32_t V4At(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool AllZero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool PublicV6(const uint8_t* b) {
  // ::/96 covers :: (unspecified), ::1 (loopback) and the deprecated
  // IPv4-compatible form; none of them is a global destination.
  if (AllZero(b, 12)) return false;
  // ::ffff:a.b.c.d (IPv4-mapped) and ::ffff:0:a.b.c.d (IPv4-translated):
  // the socket connects to the IPv4 address.
  if (AllZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return PublicV4(V4At(b + 12));
  if (AllZero(b, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return PublicV4(V4At(b + 12));
  // NAT64 64:ff9b::/96 and 64:ff9b:1::/48 reach the embedded IPv4 address.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (AllZero(b + 4, 8)) return PublicV4(V4At(b + 12));
    if (b[4] == 0 && b[5] == 1) return false;  // local-use translation prefix
  }
  // 6to4 2002:a.b.c.d::/48 tunnels to the embedded IPv4 address.
  if (b[0] == 0x20 && b[1] == 0x02) return PublicV4(V4At(b + 2));
  if ((b[0] & 0xfe) == 0xfc) return false;                   // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;   // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;   // site-local fec0::/10
  if (b[0] == 0xff) return false;                            // multicast
  if (b[0] == 0x01 && b[1] == 0x00 && AllZero(b + 2, 6)) return false;  // discard-only 100::/64
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // Teredo: hides the peer
  // Only 2000::/3 is allocated global unicast.
  return (b[0] & 0xe0) == 0x20;
}

}  // namespace

bool IsPublicAddress(const struct sockaddr* addr, size_t len) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    return PublicV4(ntohl(in.sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    return PublicV6(in6.sin6_addr.s6_addr);
  }
  return false;
}

std::string AddressText(const struct sockaddr* addr, size_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    if (inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf) != nullptr) return buf;
  }
  if (addr != nullptr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf) != nullptr) return buf;
  }
  return "?";
}

AddressFilter PublicAddressesOnly() { return &IsPublicAddress; }

namespace {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// The host and port of an http:// or https:// URL, the port made explicit.
std::optional<HostPort> HostPortOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HostPort out;
  if (scheme == "http") {
    out.port = 80;
  } else if (scheme == "https") {
    out.port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host, port;
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = auth.rfind(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<uint16_t>(value);
  }
  out.host = std::string(host);
  return out;
}

// The address and port of a sockaddr_in or sockaddr_in6, comparable bytes.
struct Peer {
  int family = AF_UNSPEC;
  unsigned char addr[16] = {};
  uint16_t port = 0;
};

std::optional<Peer> PeerOf(const struct sockaddr* addr, size_t len) {
  Peer p;
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    p.family = AF_INET;
    std::memcpy(p.addr, &in.sin_addr, 4);
    p.port = ntohs(in.sin_port);
    return p;
  }
  if (addr != nullptr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    p.family = AF_INET6;
    std::memcpy(p.addr, &in6.sin6_addr, 16);
    p.port = ntohs(in6.sin6_port);
    return p;
  }
  return std::nullopt;
}

// Whether host names peer's address. Looked up at the moment of the
// connection, so the answer is the one the connection itself was given.
bool HostHasAddress(const std::string& host, const Peer& peer) {
  addrinfo hints{};
  hints.ai_family = peer.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool match = false;
  for (const addrinfo* a = found; a != nullptr && !match; a = a->ai_next) {
    auto candidate = PeerOf(a->ai_addr, a->ai_addrlen);
    const size_t n = peer.family == AF_INET ? 4 : 16;
    match = candidate && candidate->family == peer.family && std::memcmp(candidate->addr, peer.addr, n) == 0;
  }
  ::freeaddrinfo(found);
  return match;
}

}  // namespace

AddressFilter PublicAddressesOr(std::string_view configured_url) {
  auto configured = HostPortOf(configured_url);
  if (!configured) return PublicAddressesOnly();
  return [configured = *configured](const struct sockaddr* addr, size_t len) {
    if (IsPublicAddress(addr, len)) return true;
    auto peer = PeerOf(addr, len);
    return peer && peer->port == configured.port && HostHasAddress(configured.host, *peer);
  };
}

}  // namespace pelmo::httpclient
