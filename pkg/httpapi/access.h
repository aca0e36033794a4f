// Who may use the HTTP API. A run there uses every tool of the machine
// without asking anyone, so the API takes requests only with its bearer
// token, only when they name the address it listens on (a web page that
// re-points its own DNS name at us names itself: DNS rebinding), and runs
// only from JSON bodies (a browser sends those cross-site only after a
// preflight we never grant). Off loopback it goes only with a token the user
// chose.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::httpapi {

// The address a server is bound to.
struct Bound {
  std::string host;  // the IP literal, without brackets: "127.0.0.1", "::", "10.0.0.5"
  int port = 0;
};

// True when a Host header value names the bound address. Its port (80 when
// it has none) must be the bound one, and its host:
//   - bound to a loopback address: that address, or "localhost";
//   - bound to one address: that address;
//   - bound to every interface (0.0.0.0, ::): an IP literal or a loopback
//     name.
// Other DNS names never pass: a rebinding page reaches us under its own.
bool HostMatches(std::string_view host_header, const Bound& bound);

// True when an Authorization header value presents token as a bearer token
// ("Bearer <token>", the scheme in any letter case), compared in time that
// does not depend on where they differ. An empty token never matches.
bool Authorized(std::string_view authorization, std::string_view token);

// True for a Content-Type of application/json, in any letter case, with or
// without parameters ("application/json; charset=utf-8").
bool IsJSONContentType(std::string_view content_type);

// Whether the host of a listen address ("127.0.0.1:8080", "[::1]:0",
// "localhost:9", ":8080") is the loopback interface. An empty host means
// every interface, so it is not.
bool IsLoopbackAddress(std::string_view addr);

// A fresh token: 32 random bytes as 64 hex digits.
errs::Result<std::string> NewToken();

// Writes token and a line break to <dir>/serve-<port>.token with mode 0600,
// creating dir with mode 0700 when it is missing; gives the path.
errs::Result<std::string> WriteTokenFile(const std::string& dir, int port, std::string_view token);

}  // namespace pelmo::httpapi
