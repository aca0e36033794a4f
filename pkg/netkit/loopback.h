// Who may talk to our servers. Every server of this system listens on the
// loopback interface only, and that alone does not keep a web page out: a
// page on a foreign site can make the browser send requests to 127.0.0.1,
// either directly (its Origin header then names the foreign site) or through
// a DNS name that it re-points at 127.0.0.1 (DNS rebinding: its Host header
// then names the foreign site). These checks refuse both.
#pragma once

#include <string_view>

namespace pelmo::netkit {

// True for "localhost" (any letter case), an IPv4 literal in 127.0.0.0/8 and
// the IPv6 loopback "::1" (also as an IPv4-mapped 127.x address), all
// without brackets or port.
bool IsLoopbackName(std::string_view host);

// True when a Host header value names the loopback interface: a loopback
// name as above, IPv6 in brackets, each with an optional decimal port
// ("127.0.0.1:8080", "localhost", "[::1]:9").
bool IsLoopbackHost(std::string_view host_header);

// True when an Origin header value is an http or https origin on a loopback
// host ("http://localhost:3000"). "null" and every other origin are foreign.
bool IsLoopbackOrigin(std::string_view origin);

}  // namespace pelmo::netkit
