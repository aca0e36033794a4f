// The one HTTP server of the system (API, dashboard, history daemon,
// profiling pages): Boost.Beast behind a router, time-outs, a loopback-only
// guard and graceful shutdown.
//
// Every connection is served on a thread of its own, so handlers may block
// (a streamed agent run, a websocket session); a small pool of I/O threads
// moves the bytes. As soon as a request's head has arrived, before its body
// is read, it passes the loopback guard: a Host header that does not name
// the loopback interface, or a browser's Origin that is not on it, gets 403
// (plain requests and websocket upgrades alike). A request without Host (of
// any HTTP version while Host is checked) or with two gets 400. Then the
// server's own admission check (a token) sees the head. A refused request's
// body is never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/netkit/listener.h"
#include "pkg/netkit/router.h"

namespace pelmo::netkit {

struct ConnectionEvent {
  enum class Kind { kOpened, kUpgraded, kClosed };
  Kind kind = Kind::kOpened;
  std::string remote;           // "127.0.0.1:40312"
  bool websocket = false;       // the connection is (kClosed: was) a websocket
  int64_t open_connections = 0; // counts after the change
  int64_t open_websockets = 0;
};

// Time limits of zero mean no limit.
struct ServerOptions {
  // Reading a request's header: on a new connection counted from the accept,
  // on a kept-alive one from the first byte of the request. A client that
  // takes longer is disconnected without an answer.
  std::chrono::milliseconds header_timeout{10000};
  // Reading a request's body.
  std::chrono::milliseconds body_timeout{60000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Each write of a response (a whole response, or one piece of a stream).
  std::chrono::milliseconds write_timeout{60000};
  // Larger bodies are refused with 413, larger headers with 431.
  std::size_t body_limit = 4 << 20;
  std::size_t header_limit = 64 << 10;
  // Threads that move bytes; handlers run on their connection's own thread.
  int io_threads = 2;
  // The most connections served at once (each holds a descriptor and a
  // thread); zero: no cap. At the cap a new connection takes the place of
  // the one that has waited longest for a request (a silent client, a
  // client still sending its head, an idle kept-alive one, or one whose
  // request was refused and that is only being closed), so a flood of
  // connections that are not served never locks out a client that talks.
  // When every connection is busy, the new one is answered 503 and closed
  // on the I/O threads, before it costs a thread.
  int64_t max_connections = 0;
  // The loopback guard. Turn these off only for a server meant for other
  // machines; then set allow_non_loopback too.
  bool check_host = true;
  bool check_origin = true;
  bool allow_non_loopback = false;
  // With check_host: which Host header values pass, in place of the
  // loopback test (a server that must see exactly its own address). Runs on
  // the connection's thread; must be quick.
  std::function<bool(std::string_view host)> host_allowed;
  // Sees every request that passed the loopback guard as soon as its head
  // has arrived: the Request holds everything but the body (and its context
  // is empty). An answer refuses the request: it is sent, the body is never
  // read and the connection closes; none lets the request go on. A server
  // that needs a token checks it here, so that a client without one never
  // holds a connection while it sends (or withholds) a body. Runs on the
  // connection's thread; must be quick.
  std::function<std::optional<Response>(const Request& head)> admit;
  // Called on an I/O or connection thread when a connection opens, becomes a
  // websocket or closes. Must be quick; may call the counting methods.
  std::function<void(const ConnectionEvent&)> on_connection;
  // Receives the server's own complaints ("ws accept: ...", a handler that
  // threw). None: they are dropped.
  std::function<void(std::string_view)> log;
};

// Lifecycle: construct, Listen, Start or Serve, Shutdown, destroy.
// Listen, Start and Serve are called by one thread; Shutdown, port and the
// counts are safe from any thread.
class HttpServer {
 public:
  explicit HttpServer(Router router, ServerOptions options = {});
  // Shuts down at once when still serving (cancels request contexts, drops
  // connections), then waits for every handler to return.
  // REQUIRES: handlers return once their context ends or their I/O fails.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" (see Listener::Bind; port 0 picks a free one) and
  // returns the bound port.
  errs::Result<int> Listen(std::string_view address);
  // Takes over an already bound listener and returns its port.
  errs::Result<int> Listen(Listener listener);

  // Starts accepting on background threads and returns.
  errs::Status Start();
  // Starts when not yet started and blocks until Shutdown is called; ends
  // without error then. Fails when Listen was not called.
  errs::Status Serve();

  // Graceful shutdown: stops accepting, closes connections that wait for a
  // request, sends websockets a close (1001, "server shutting down"), and
  // waits until every connection has ended or ctx ends. In the latter case
  // the request contexts are cancelled, the remaining connections dropped,
  // and the context's error is returned ("shutdown: context deadline
  // exceeded"). Calling it again only waits again.
  errs::Status Shutdown(const kit::Context& ctx);

  // The bound port; 0 before Listen.
  int port() const;
  // TCP connections being served, websockets included.
  int64_t OpenConnections() const;
  // Websocket connections between a successful handshake and the end of
  // their handler (and closing handshake).
  int64_t OpenWebSockets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmo::netkit
