// The request and response records of our HTTP servers and the handler
// shapes a route can have.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/httpkit/headers.h"
#include "pkg/kit/context.h"

namespace pelmo::netkit {

class WebSocket;

using Headers = httpkit::Headers;

struct Request {
  std::string method;  // "GET"
  std::string target;  // as sent: "/v1/run?x=1"
  std::string path;    // the target up to '?', not decoded: "/v1/run"
  std::string query;   // after '?', without it: "x=1"
  Headers headers;
  std::string body;
  std::string remote;  // the peer: "127.0.0.1:40312"
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Ends when the client goes away, when the handler has returned and when a
  // shutdown runs out of time.
  kit::Context context;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // A body with Content-Type "text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
  // A body with Content-Type "application/json".
  static Response Json(int status, std::string body);
  // An error answer: the message and a line break as plain text, not to be
  // sniffed as anything else ("404 page not found\n").
  static Response Error(int status, std::string_view message);
};

// How a streaming handler answers. A handler either sends one whole
// response (Respond) or starts a stream (Start) and writes pieces of body
// until it returns; the exchange ends when the handler returns. A handler
// that has done neither by then has answered 500.
//
// On HTTP/1.1 the stream is sent with chunked transfer encoding, each Write
// one chunk, sent at once; on HTTP/1.0 the body runs until the connection
// closes. Writes fail once the client has gone away (the request's context
// ends then too). Not safe for concurrent use: one thread writes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sends a complete response. Fails when a response was already started.
  virtual errs::Status Respond(const Response& response) = 0;
  // Sends the status and headers of a streamed response.
  virtual errs::Status Start(int status, const Headers& headers) = 0;
  // Sends a piece of the body at once; starts a 200 response without extra
  // headers when none was started. An empty piece sends nothing.
  virtual errs::Status Write(std::string_view data) = 0;
  // True once Respond or Start has sent something.
  virtual bool started() const = 0;

  // Writes one server-sent event: "event: <name>\n", one "data: " line per
  // line of data, and a blank line. An empty name leaves the event line out.
  errs::Status WriteEvent(std::string_view name, std::string_view data);
};

// A handler that answers with one response.
using Handler = std::function<Response(const Request&)>;
// A handler that answers through a writer (streams, server-sent events).
using StreamHandler = std::function<void(const Request&, ResponseWriter&)>;
// A handler that serves one websocket connection for as long as it runs; the
// connection is closed (status 1000) when it returns. The WebSocket is valid
// until then, and may be used from other threads until then.
using WebSocketHandler = std::function<void(const Request&, WebSocket&)>;
// Looks at a websocket upgrade request before the opening handshake: an
// answer refuses the upgrade (sent instead of the 101, and the connection
// closed), none lets the handshake go on. Runs on the connection's thread;
// must not block for long.
using UpgradeCheck = std::function<std::optional<Response>(const Request&)>;

}  // namespace pelmo::netkit
