// The one HTTP client of the process: libcurl behind a small interface with a
// total time-out, prompt cancellation by context, streamed bodies and
// multipart forms.
//
// Every HTTP status is a successful exchange here: a 404 or a 429 comes back
// as a Response (status, all headers, a bounded body) for the caller to
// classify. Errors are transport failures only, each with its own sentinel so
// that retry policies can tell them apart:
//
//   ended context          the context's own error (errs::kCanceled or
//                          errs::kDeadlineExceeded), unwrapped
//   kConnectRefused        nothing listens, or the host is unreachable
//   kResolveFailed         the host name does not resolve
//   kTimedOut              the request's total or connect time-out passed
//   kConnectionReset       the connection was reset or closed before the
//                          response was complete (also an empty reply)
//   kTLSFailed             handshake or certificate failure
//   kResponseTooLarge      the body passed max_response_bytes
//   kTooManyRedirects      more redirects than max_redirects
//   kAddressRefused        the client's address filter refused every
//                          address the host resolved to
//   kPeerRefused           the request's peer check refused the connection;
//                          nothing was sent on it
//
// Transport errors are records of kind network (kResponseTooLarge: protocol;
// a malformed request: invalid_input) whose op is the method and the URL
// without its query or user information. Header values never appear in error
// texts.
//
// Plain http:// requests that need no proxy and carry no form go over a small
// built-in HTTP/1.1 transport with the same behaviour (see builtin_http), so
// a process that talks only to a local endpoint never loads libcurl and its
// TLS libraries. libcurl is loaded by the first request that reaches it, not
// at start-up, so a process that sends no such request never maps it. Where
// it cannot be loaded, every request that needs it fails with a record of
// kind internal whose message is "load libcurl: <reason>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/httpclient/headers.h"
#include "pkg/kit/context.h"

struct sockaddr;

namespace pelmo::httpclient {

inline constexpr errs::Sentinel kConnectRefused{"connection refused"};
inline constexpr errs::Sentinel kResolveFailed{"cannot resolve host"};
inline constexpr errs::Sentinel kTimedOut{"request timed out"};
inline constexpr errs::Sentinel kConnectionReset{"connection lost"};
inline constexpr errs::Sentinel kTLSFailed{"TLS failure"};
inline constexpr errs::Sentinel kResponseTooLarge{"response body too large"};
inline constexpr errs::Sentinel kTooManyRedirects{"too many redirects"};
inline constexpr errs::Sentinel kAddressRefused{"address not allowed"};
inline constexpr errs::Sentinel kPeerRefused{"peer refused"};

// Decides whether a connection to this peer address may be opened.
// addr is a sockaddr_in or sockaddr_in6 of len bytes. Called on the
// requesting thread, possibly several times per request (one per candidate
// address); must be safe for concurrent use.
using AddressFilter = std::function<bool(const ::sockaddr* addr, size_t len)>;

// Decides whether a request may go out on a connected socket, before its
// first byte (platform::VerifyOwnListener, for a loopback service that must
// be the user's own). Called on the requesting thread.
using PeerCheck = std::function<errs::Status(int fd)>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};
  std::string data{};
  // When set, the part is a file upload with this file name.
  std::string filename{};
  // Empty: text/plain for fields, application/octet-stream for files.
  std::string content_type{};
};

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute http:// or https:// URL
  Headers headers{};
  // Sent as is. Without a Content-Type header none is sent (libcurl's
  // form-urlencoded default is suppressed).
  std::string body{};
  // When set, sent as the body instead of `body` (which must then be empty)
  // and held by the exchange without a copy: a large body built once is
  // sent by every attempt of a retry loop while it exists only once.
  std::shared_ptr<const std::string> shared_body{};
  // When not empty the body is a multipart/form-data form of these parts and
  // `body` must be empty.
  std::vector<FormPart> form{};

  // Unset fields take the client's defaults (ClientOptions).
  // The whole exchange, reading of the body included; zero: no limit.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Connecting (TCP and TLS); zero: libcurl's own limit.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Bytes of (decoded) body accepted before kResponseTooLarge; zero: no limit.
  std::optional<int64_t> max_response_bytes{};
  // Redirects followed; zero: a 3xx response is returned as it is.
  std::optional<int> max_redirects{};
  // When set, every connection this request is sent on (a reused idle one,
  // each redirect hop's) is checked once connected and before anything is
  // written to it; a refusal ends the exchange with kPeerRefused, saying
  // why, and nothing is sent. Such a request never goes through a proxy
  // (the connection would be the proxy's) and, over libcurl, never shares a
  // connection with another request.
  PeerCheck verify_peer{};
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // A non-2xx body is kept only up to ClientOptions::max_error_body_bytes;
  // true when more followed and was dropped.
  bool body_truncated = false;
  // The URL that answered, after redirects (query included: do not log).
  std::string url;
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  int64_t max_response_bytes = int64_t{64} << 20;
  // Do() keeps at most this much of a non-2xx body: enough to classify an
  // error, without holding a misbehaving server's whole reply.
  size_t max_error_body_bytes = 64 << 10;
  int max_redirects = 10;
  // Sent unless the request has its own User-Agent header.
  std::string user_agent = "pelmo/0.1";
  // When set, every connection of this client (each redirect hop and each
  // address a name resolves to) is checked at the moment it is opened, on
  // the very address connected to, so a name that resolves differently on a
  // second lookup cannot slip past. Such a client never uses a proxy: through
  // one, the address connected to would be the proxy's, not the target's.
  AddressFilter address_filter{};
  // Plain http:// requests without a proxy or a form go over the built-in
  // transport; false sends them through libcurl like every other request.
  bool builtin_http = true;
};

// A response whose body is read on demand. Owns the connection: destroying it
// before the end of the body closes the connection. Not safe for concurrent
// use; it may be handed to another thread between calls. Body reads stay bound
// to the context given to Open and to the request's total time-out.
class ResponseStream {
 public:
  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  int status() const;
  const Headers& headers() const;
  // The URL that answered, after redirects (query included: do not log).
  const std::string& url() const;

  // The next piece of the body: never empty while the body goes on, empty at
  // its end. The view stays valid until the next call. A failure (cut
  // connection, time-out, ended context, size limit) is returned after the
  // bytes that arrived before it, and again on every later call.
  errs::Result<std::string_view> Next();
  // The rest of the body; fails with kResponseTooLarge past max_response_bytes.
  errs::Result<std::string> ReadAll();
  // At most n further bytes of the body (fewer only at its end); what lies
  // beyond stays unread.
  errs::Result<std::string> ReadUpTo(size_t n);

 private:
  std::unique_ptr<Impl> impl_;
};

// Called once the final response headers are in; false stops the exchange.
using HeadersFunc = std::function<bool(int status, const Headers& headers)>;
// Called with each piece of the body in order; false stops the exchange.
using BodyFunc = std::function<bool(std::string_view chunk)>;

// Safe for concurrent use by any number of threads; each request runs on the
// calling thread. Idle connections are kept for reuse and DNS answers and TLS
// sessions are shared between requests. Streams may outlive the client.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  // Sends the request and reads the whole response.
  errs::Result<Response> Do(const kit::Context& ctx, const Request& request) const;

  // Sends the request and returns once the final response headers are in;
  // the body is read from the stream.
  errs::Result<std::unique_ptr<ResponseStream>> Open(const kit::Context& ctx,
                                                     const Request& request) const;

  // Sends the request and hands the headers, then each body piece, to the
  // callbacks on this thread. The body of every status is delivered; a
  // callback that returns false ends the exchange without error.
  errs::Status Stream(const kit::Context& ctx, const Request& request, const HeadersFunc& on_headers,
                      const BodyFunc& on_body) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pelmo::httpclient
