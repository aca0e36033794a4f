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
// server's own admission rule (a token, say) sees the head. A refused
// request's body is never read.
//
// Every server states its admission rule when it is made, and every server
// has a connection cap (by default what the open-file limit leaves room
// for): another account on the machine that opens connections and never
// finishes them, sends heads it cannot back with a token, or asks what it
// may ask without one and never reads the answers, never takes the
// descriptors its process needs nor the place of a client that talks.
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

// Who may use a server, judged on each request's head as soon as it has
// arrived, after the loopback guard and before the body is read. A refused
// request is answered, its body never read, and its connection is among the
// first to go when the server needs room.
//
// A request passes as the owner's (who holds the server's token) or as a
// stranger's (anyone on the machine, let in without a token). A stranger
// never holds a place the owner needs: at the connection cap its connection
// makes room even while its answer is being written, each write of that
// answer has the short ServerOptions::stranger_write_timeout, and a
// websocket upgrade, which would hold its place for as long as it likes, is
// refused (403). Keep-alive and pipelining work for both. Copyable.
class Admission {
 public:
  enum class Caller { kOwner, kStranger };
  // The judgement of one head: a refusal (answered, body never read), or
  // who the request passes as.
  struct Verdict {
    std::optional<Response> refusal;
    Caller caller = Caller::kOwner;
  };

  // Looks at a request's head (the Request holds everything but the body;
  // its context is empty). An answer refuses the request; none lets it go
  // on. Runs on the connection's thread; must be quick.
  using Check = std::function<std::optional<Response>(const Request& head)>;

  // Requests pass as the owner's when check returns no answer: a server
  // that needs a token checks it here, so that a client without one never
  // holds a connection while it sends (or withholds) a body.
  static Admission By(Check check);
  // Every request that passes the loopback guard, as the owner's: for test
  // fakes, whose every client is the test.
  static Admission Anyone();
  // Every request that passes the loopback guard, as a stranger's, and one
  // that announces a body is refused at its head (413): for read-only pages
  // without a token, where nobody may hold a connection by owing a body or
  // by not reading an answer.
  static Admission AnyoneWithoutBody();
  // This admission, except that requests where is_open(head) holds are let
  // in without the token: the paths of a server with a token that every
  // local account may read (a health check). Such a request passes as the
  // owner's when holds_token(head) says it carries the server's token, so
  // that the owner asking an open path is never taken for a stranger (cut
  // off at the cap, or at the short write deadline); otherwise it is judged
  // as by AnyoneWithoutBody. holds_token only looks: it refuses nothing and
  // logs nothing, since most open requests carry no token. Both run on the
  // connection's thread; must be quick.
  Admission OpenWhere(std::function<bool(const Request& head)> is_open,
                      std::function<bool(const Request& head)> holds_token) const;

  // The judgement of head. REQUIRES: not moved from.
  Verdict operator()(const Request& head) const { return judge_(head); }

 private:
  using Judge = std::function<Verdict(const Request& head)>;
  explicit Admission(Judge judge) : judge_(std::move(judge)) {}
  Judge judge_;
};

// The connection cap a server gets when it names none, for a process whose
// soft open-file limit is soft_limit: each connection counted as
// kDescriptorsPerConnection descriptors (its socket, what its handler opens,
// a share of the refusals in flight), after kReservedDescriptors for the
// rest of the process, between kMinConnections and kMaxConnections (each
// connection has a thread).
inline constexpr int64_t kReservedDescriptors = 64;
inline constexpr int64_t kDescriptorsPerConnection = 4;
inline constexpr int64_t kMinConnections = 16;
inline constexpr int64_t kMaxConnections = 1024;
// The soft open-file limit at which a server gets kMaxConnections: what a
// serving process raises its own limit to.
inline constexpr uint64_t kDescriptorsForMaxConnections =
    kReservedDescriptors + kMaxConnections * kDescriptorsPerConnection;
int64_t ConnectionCapForLimit(uint64_t soft_limit);
// The same for the process's soft RLIMIT_NOFILE now.
int64_t DefaultConnectionCap();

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
  // Each write of an answer to a request let in as a stranger's, and of
  // every refusal, when shorter than write_timeout: a client without the
  // token that never reads its answers holds a thread no longer than this.
  std::chrono::milliseconds stranger_write_timeout{5000};
  // Larger bodies are refused with 413, larger headers with 431. The header
  // limit also bounds what a connection reads ahead of the request it
  // serves: a client that pipelines requests has at most one head's worth
  // of them held in the server; the rest wait in the kernel until answers
  // make room, however many it sends.
  std::size_t body_limit = 4 << 20;
  std::size_t header_limit = 64 << 10;
  // Threads that move bytes; handlers run on their connection's own thread.
  int io_threads = 2;
  // The most connections served at once (each holds a descriptor and a
  // thread); zero or less: DefaultConnectionCap() when the server is made.
  // At the cap a new connection takes the place of one that serves no
  // owner: first the one refused longest ago (it is only being closed),
  // then the one whose last request was let in as a stranger's longest
  // ago (being answered or not: one that never reads its answers would
  // otherwise hold its place for the write time-out), then the one that
  // has waited longest for its first request (a silent client, a client
  // still sending its head), and only then the owner's kept-alive one that
  // has been idle longest. So neither a flood of connections that are not
  // served nor one of strangers' requests ever locks out a client that
  // talks with the token, or closes the connection it keeps. When every
  // connection serves the owner, the new one is answered 503 and closed on
  // the I/O threads, before it costs a thread.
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
  // admission: who may use the server (see Admission); there is no default.
  HttpServer(Router router, Admission admission, ServerOptions options = {});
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
  // The connection cap in force (see ServerOptions::max_connections).
  int64_t max_connections() const;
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
