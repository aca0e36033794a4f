// Which peer addresses an HTTP request for an outside party may reach. A
// fetch on behalf of the model must not read this machine's own services or
// its network's: loopback, link-local (the cloud metadata address among
// them), private and other non-global ranges are refused, in every spelling
// an address can take (IPv4-mapped, IPv4-compatible, NAT64 and 6to4 IPv6
// forms carry an IPv4 address that is judged as such).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/httpclient/client.h"

namespace pelmo::httpclient {

// True for a globally routable unicast address. False for loopback
// (127/8, ::1), unspecified (0/8, ::), private (10/8, 172.16/12, 192.168/16,
// fc00::/7), shared (100.64/10), link-local (169.254/16, fe80::/10),
// site-local (fec0::/10), benchmarking, documentation and reserved ranges,
// multicast and broadcast, and for anything that is not AF_INET or AF_INET6.
bool IsPublicAddress(const struct sockaddr* addr, size_t len);

// The address without its port ("127.0.0.1", "::1"); "?" when unreadable.
std::string AddressText(const struct sockaddr* addr, size_t len);

// A filter for ClientOptions::address_filter that lets IsPublicAddress decide.
AddressFilter PublicAddressesOnly();

// Public peers, and besides them the one service the user named for this
// client: a peer whose address is one that configured_url's host resolves to
// (an address literal stands for itself) and whose port is that URL's
// (written, else 80 for http and 443 for https). A vendor whose base URL is
// a local proxy stays reachable while an address its answers name is held
// to the public policy. An unusable configured_url adds nothing.
AddressFilter PublicAddressesOr(std::string_view configured_url);

}  // namespace pelmo::httpclient
