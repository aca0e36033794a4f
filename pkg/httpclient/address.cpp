#include "pkg/httpclient/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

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

}  // namespace pelmo::httpclient
