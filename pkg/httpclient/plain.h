// Internal to the client: the built-in HTTP/1.1 transport for plain http://
// exchanges. A process that only talks to a local endpoint (a model server
// on loopback, a fake vendor in tests) then never maps libcurl and the TLS,
// HTTP/2 and Kerberos libraries it pulls in, nor reads OpenSSL's
// configuration. It takes what it can do exactly as libcurl does; anything
// else (https, proxies, forms, user information in the URL, unusual host
// names) stays with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/httpclient/exchange.h"

namespace pelmo::httpclient {

// The parts of an http:// URL the built-in transport takes: no user
// information; a host of letters, digits, dots, dashes and underscores, or a
// bracketed IPv6 literal without a zone; an optional decimal port.
struct PlainURL {
  std::string host;       // without brackets
  std::string authority;  // for the Host header: the host (bracketed), ":port" when not 80
  uint16_t port = 80;
  std::string target;  // path and query, "/" at least; no fragment
};
std::optional<PlainURL> ParsePlainURL(std::string_view url);

// "http://host:port" in lower case for a URL ParsePlainURL takes, else "".
std::string PlainOrigin(std::string_view url);

// Whether the request goes over the built-in transport: the client allows
// it, the URL is one ParsePlainURL takes, there is no form, and no proxy of
// the environment applies (a client with an address filter uses none).
bool UsesPlainHTTP(const Request& req, const ClientOptions& opts);

// A client's idle plain connections, kept for reuse. Safe for concurrent use.
class PlainPool;
std::shared_ptr<PlainPool> NewPlainPool();

// Sends the request and returns once the final response headers are in.
// total: the exchange's whole time-out (zero: none). op names every error.
errs::Result<std::unique_ptr<ResponseStream::Impl>> OpenPlain(const std::shared_ptr<PlainPool>& pool,
                                                              const kit::Context& ctx, const Request& req,
                                                              const ClientOptions& opts,
                                                              std::chrono::milliseconds total, std::string op);

}  // namespace pelmo::httpclient
