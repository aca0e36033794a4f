#include "pkg/netkit/server.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "pkg/netkit/loopback.h"
#include "pkg/netkit/ws_conn.h"

namespace pelmo::netkit {

using namespace internal;

namespace {

using RawRequest = http::request<http::string_body>;

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_version).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// 1xx, 204 and 304 answers carry no body.
bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

template <typename Message>
void CopyHeaders(const Headers& from, Message& to) {
  for (const auto& [name, value] : from) to.insert(name, value);
}

}  // namespace

namespace internal {
class Connection;
}

// What connections and HttpServer share. The mutex and condition variable
// sit behind a shared pointer because context callbacks may still run after
// the server is gone.
struct HttpServer::Impl {
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };

  Impl(Router r, ServerOptions o)
      : router(std::move(r)),
        opts(std::move(o)),
        work(asio::make_work_guard(io)),
        acceptor(asio::make_strand(io)),
        base(kit::WithCancel(kit::Context())) {}

  void Log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }
  void Notify(ConnectionEvent::Kind kind, const std::string& remote, bool websocket) const {
    if (!opts.on_connection) return;
    ConnectionEvent e;
    e.kind = kind;
    e.remote = remote;
    e.websocket = websocket;
    e.open_connections = open_connections.load();
    e.open_websockets = open_websockets.load();
    opts.on_connection(e);
  }
  bool Stopping() const { return stopping.load(); }

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void Finished(std::shared_ptr<Connection> conn);
  // The connection that has waited longest for a request, marked as being
  // evicted; null when none waits. REQUIRES: sync->mu held.
  std::shared_ptr<Connection> LongestWaiting();

  const Router router;
  const ServerOptions opts;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> io_threads;
  tcp::acceptor acceptor;
  std::atomic<int> port{0};
  // Every request context derives from it; cancelled when a shutdown runs out of time.
  std::pair<kit::Context, kit::CancelFunc> base;
  std::atomic<int64_t> open_connections{0};
  std::atomic<int64_t> open_websockets{0};
  std::atomic<bool> stopping{false};

  std::shared_ptr<Sync> sync = std::make_shared<Sync>();
  // Guarded by sync->mu.
  std::set<std::shared_ptr<Connection>> conns;
  // Connections dropped to make room whose threads have not yet ended: they
  // no longer count against the cap.
  std::set<const Connection*> evicting;
  int64_t dropping = 0;
  uint64_t refused = 0;
  bool listening = false;
  bool started = false;
};

namespace internal {

// One TCP connection, served on a thread of its own from its first request
// to its close. Its socket lives on a strand; the thread blocks on each
// operation in turn (see asio_bridge.h).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, tcp::socket socket, std::string remote)
      : srv_(srv), strand_(socket.get_executor()), socket_(std::move(socket)), remote_(std::move(remote)) {}

  void Run();
  // Shutdown's first step: a connection waiting for a request is closed, a
  // websocket is asked to close; a request in progress runs on.
  void BeginShutdown();
  // Closes the socket at once. Safe from any thread.
  void Drop();

  const std::string& remote() const { return remote_; }
  bool was_websocket() const { return was_websocket_.load(); }
  // When waiting for a request (not serving one, not a websocket, not
  // closed): since when; nullopt otherwise.
  std::optional<Clock::time_point> WaitingSince();

 private:
  friend class StreamWriter;
  enum class State { kIdle, kActive, kWebSocket };

  template <typename Start>
  AwaitResult Io(Start start, Clock::time_point deadline) {
    return Await(strand_, std::move(start), kit::Context(), deadline,
                 [self = shared_from_this()] { self->Drop(); });
  }
  // Runs fn on the strand and waits for it.
  template <typename Fn>
  void OnStrand(Fn fn) {
    Io([&fn](auto handler) {
      fn();
      handler(beast::error_code());
    }, kNoDeadline);
  }

  bool Enter(State state);
  std::optional<RawRequest> ReadRequest(bool first);
  bool Serve(RawRequest raw);
  void ServeWebSocket(const Request& req, const RawRequest& raw, const Router::Route& route);
  // Writes a whole response; false when the connection broke.
  bool WriteResponse(const Response& resp, unsigned version, bool keep_alive, bool head);
  // Answers an error and marks the connection for closing.
  void Refuse(int status, std::string_view message, unsigned version = 11);
  void Refuse(const Response& resp, unsigned version);
  void StartWatch(kit::CancelFunc cancel);
  void StopWatch();
  void Linger();

  HttpServer::Impl& srv_;
  const asio::any_io_executor strand_;
  tcp::socket socket_;  // strand only, or the connection thread while nothing else runs
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Waiter> watch_;
  std::atomic<bool> client_gone_{false};
  std::atomic<bool> was_websocket_{false};
  bool linger_ = false;  // connection thread only

  std::mutex mu_;
  State state_ = State::kIdle;
  Clock::time_point state_since_ = Clock::now();
  bool closed_ = false;
  std::shared_ptr<WsConn> ws_;
  bool ws_ready_ = false;  // the handshake is done
};

// The ResponseWriter of one exchange on a connection.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(Connection& conn, unsigned version, bool head, bool keep_alive)
      : conn_(conn), version_(version), head_(head), keep_alive_(keep_alive) {}

  errs::Status Respond(const Response& response) override {
    if (started_) return errs::Fail("respond: response already started");
    started_ = true;
    if (!conn_.WriteResponse(response, version_, keep_alive_, head_)) return Broken();
    return {};
  }

  errs::Status Start(int status, const Headers& headers) override {
    if (started_) return errs::Fail("start: response already started");
    started_ = streaming_ = true;
    http::response<http::empty_body> res{static_cast<http::status>(status), version_};
    CopyHeaders(headers, res);
    body_ = !head_ && StatusHasBody(status);
    // HTTP/1.0 has no chunks: the body then ends with the connection.
    chunked_ = body_ && version_ >= 11;
    if (chunked_) {
      res.chunked(true);
    } else if (body_) {
      keep_alive_ = false;
    }
    res.keep_alive(keep_alive_ && !conn_.srv_.Stopping());
    http::response_serializer<http::empty_body> sr{res};
    auto r = conn_.Io([&](auto handler) { http::async_write_header(conn_.socket_, sr, std::move(handler)); },
                      DeadlineAfter(conn_.srv_.opts.write_timeout));
    if (!r.ok()) return Broken(r.ec);
    return {};
  }

  errs::Status Write(std::string_view data) override {
    if (!started_) {
      if (auto st = Start(200, {}); !st) return st;
    }
    if (!streaming_) return errs::Fail("write: response already sent whole");
    if (broken_) return errs::Fail(errs::Error::New(errs::Kind::kNetwork, "write response", "client went away"));
    if (data.empty() || !body_) return {};
    auto r = conn_.Io(
        [&](auto handler) {
          if (chunked_) {
            asio::async_write(conn_.socket_, http::make_chunk(asio::buffer(data.data(), data.size())),
                              std::move(handler));
          } else {
            asio::async_write(conn_.socket_, asio::buffer(data.data(), data.size()), std::move(handler));
          }
        },
        DeadlineAfter(conn_.srv_.opts.write_timeout));
    if (!r.ok()) return Broken(r.ec);
    return {};
  }

  bool started() const override { return started_; }

  // Ends the exchange; false when the connection cannot carry another one.
  bool Finish(bool handler_failed) {
    if (!started_) {
      (void)Respond(Response::Error(500, handler_failed ? "internal server error" : "handler sent no response"));
      return !broken_ && keep_alive_;
    }
    if (!streaming_) return !broken_ && keep_alive_;
    // A stream cut short by a failed handler must not look complete.
    if (broken_ || handler_failed || !chunked_) return false;
    auto r = conn_.Io([&](auto handler) { asio::async_write(conn_.socket_, http::make_chunk_last(), std::move(handler)); },
                      DeadlineAfter(conn_.srv_.opts.write_timeout));
    return r.ok() && keep_alive_;
  }

 private:
  tl::unexpected<errs::Error> Broken(beast::error_code ec = {}) {
    broken_ = true;
    return errs::Fail(errs::Error::New(errs::Kind::kNetwork, "write response",
                                       ec ? ec.message() : std::string("connection broken")));
  }

  Connection& conn_;
  const unsigned version_;
  const bool head_;
  bool keep_alive_;
  bool started_ = false;
  bool streaming_ = false;
  bool body_ = false;
  bool chunked_ = false;
  bool broken_ = false;
};

void Connection::Run() {
  bool first = true;
  for (;;) {
    if (!Enter(State::kIdle) || srv_.Stopping()) break;
    auto raw = ReadRequest(first);
    if (!raw) break;
    first = false;
    if (!Serve(std::move(*raw))) break;
  }
  if (linger_) Linger();
  Drop();
}

// Closing a socket that still has unread request bytes makes the kernel
// send a reset, which can destroy the error answer before the client reads
// it. So after refusing a request we stop sending and read what the client
// still sends, for a little while.
void Connection::Linger() {
  OnStrand([this] {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  });
  const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
  std::vector<char> sink(16 << 10);
  for (std::size_t drained = 0; drained < (std::size_t{4} << 20);) {
    auto r = Io([&](auto handler) { socket_.async_read_some(asio::buffer(sink), std::move(handler)); }, until);
    if (!r.ok()) break;
    drained += r.bytes;
  }
}

bool Connection::Enter(State state) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  if (state != state_) state_since_ = Clock::now();
  state_ = state;
  return true;
}

std::optional<Clock::time_point> Connection::WaitingSince() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || state_ != State::kIdle) return std::nullopt;
  return state_since_;
}

void Connection::BeginShutdown() {
  std::shared_ptr<WsConn> ws;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ws_ready_) ws = ws_;
    idle = state_ == State::kIdle && !closed_;
  }
  if (ws) ws->StartClose(CloseCode::kGoingAway, "server shutting down");
  if (idle) Drop();
}

void Connection::Drop() {
  std::shared_ptr<WsConn> ws;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ws = ws_;
  }
  if (ws) ws->Drop();
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
}

std::optional<RawRequest> Connection::ReadRequest(bool first) {
  const ServerOptions& opts = srv_.opts;
  // A kept-alive connection first waits (longer) for the next request to begin.
  if (!first && buffer_.size() == 0) {
    auto r = Io(
        [this](auto handler) {
          socket_.async_read_some(buffer_.prepare(4096), [this, handler = std::move(handler)](
                                                             beast::error_code ec, std::size_t n) mutable {
            buffer_.commit(n);
            handler(ec, n);
          });
        },
        DeadlineAfter(opts.idle_timeout));
    if (!r.ok()) return std::nullopt;
  }

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
  parser.body_limit(opts.body_limit);
  auto r = Io([&](auto handler) { http::async_read_header(socket_, buffer_, parser, std::move(handler)); },
              DeadlineAfter(opts.header_timeout));
  if (!r.ok()) {
    // A silent or vanished client gets no answer; a garbled one does.
    if (r.outcome != Waiter::Outcome::kCompleted || !IsParseError(r.ec)) return std::nullopt;
    if (r.ec == http::error::header_limit) {
      Refuse(431, "request header fields too large");
    } else if (r.ec == http::error::body_limit) {  // a declared length already too long
      Refuse(413, "request body too large");
    } else {
      Refuse(400, "bad request");
    }
    return std::nullopt;
  }
  if (!Enter(State::kActive)) return std::nullopt;

  const unsigned version = parser.get().version();
  if (parser.content_length() && *parser.content_length() > opts.body_limit) {
    Refuse(413, "request body too large", version);
    return std::nullopt;
  }
  if (!parser.is_done()) {
    if (version >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      auto w = Io([this](auto handler) { asio::async_write(socket_, asio::buffer(kContinue), std::move(handler)); },
                  DeadlineAfter(opts.write_timeout));
      if (!w.ok()) return std::nullopt;
    }
    r = Io([&](auto handler) { http::async_read(socket_, buffer_, parser, std::move(handler)); },
           DeadlineAfter(opts.body_timeout));
    if (!r.ok()) {
      if (r.ec == http::error::body_limit) {
        Refuse(413, "request body too large", version);
      } else if (r.outcome == Waiter::Outcome::kCompleted && IsParseError(r.ec)) {
        Refuse(400, "bad request", version);
      }
      return std::nullopt;
    }
  }
  return parser.release();
}

bool Connection::Serve(RawRequest raw) {
  auto [ctx, cancel] = kit::WithCancel(srv_.base.first);
  Request req;
  req.method = std::string(raw.method_string());
  req.target = std::string(raw.target());
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& field : raw) {
    req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
  }
  req.body = std::move(raw.body());
  req.remote = remote_;
  req.version = static_cast<int>(raw.version());
  req.context = ctx;
  const unsigned version = raw.version();

  // The loopback guard, before anything else sees the request.
  const ServerOptions& opts = srv_.opts;
  const size_t hosts = raw.count(http::field::host);
  const bool has_host = hosts > 0;
  if ((!has_host && version >= 11) || hosts > 1) {
    Refuse(400, hosts > 1 ? "more than one Host header" : "missing Host header", version);
    cancel();
    return false;
  }
  if (opts.check_host && has_host && !IsLoopbackHost(req.headers.Get("Host"))) {
    Refuse(403, "forbidden: host not allowed", version);
    cancel();
    return false;
  }
  if (opts.check_origin && req.headers.Has("Origin") && !IsLoopbackOrigin(req.headers.Get("Origin"))) {
    Refuse(403, "forbidden: origin not allowed", version);
    cancel();
    return false;
  }

  const bool head = raw.method() == http::verb::head;
  const bool keep_alive = raw.keep_alive();
  const Router::Match match = srv_.router.Find(req.method, req.path);
  bool reusable = false;
  if (match.kind == Router::Match::Kind::kNotFound) {
    reusable = WriteResponse(Response::Error(404, "404 page not found"), version, keep_alive, head) && keep_alive;
  } else if (match.kind == Router::Match::Kind::kMethodNotAllowed) {
    Response resp = Response::Error(405, "method not allowed");
    resp.headers.Set("Allow", match.allow);
    reusable = WriteResponse(resp, version, keep_alive, head) && keep_alive;
  } else if (match.route->websocket) {
    ServeWebSocket(req, raw, *match.route);
  } else {
    StreamWriter writer(*this, version, head, keep_alive);
    bool failed = false;
    StartWatch(cancel);
    try {
      match.route->handler(req, writer);
    } catch (const std::exception& e) {
      failed = true;
      srv_.Log(fmt::format("handler {} {} threw: {}", req.method, req.path, e.what()));
    } catch (...) {
      failed = true;
      srv_.Log(fmt::format("handler {} {} threw", req.method, req.path));
    }
    StopWatch();
    reusable = writer.Finish(failed) && !client_gone_.load();
  }
  cancel();
  return reusable && !srv_.Stopping();
}

void Connection::ServeWebSocket(const Request& req, const RawRequest& raw, const Router::Route& route) {
  if (!websocket::is_upgrade(raw)) {
    Response resp = Response::Error(426, "websocket upgrade required");
    resp.headers.Set("Upgrade", "websocket");
    WriteResponse(resp, raw.version(), false, false);
    return;
  }
  if (route.upgrade_check) {
    std::optional<Response> refusal;
    try {
      refusal = route.upgrade_check(req);
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("upgrade check {} threw: {}", req.path, e.what()));
      refusal = Response::Error(500, "internal server error");
    } catch (...) {
      srv_.Log(fmt::format("upgrade check {} threw", req.path));
      refusal = Response::Error(500, "internal server error");
    }
    if (refusal) {
      Refuse(*refusal, raw.version());
      return;
    }
  }
  std::shared_ptr<WsConn> ws;
  OnStrand([&] { ws = std::make_shared<WsConn>(std::move(socket_), route.websocket_options, remote_); });
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ws_ = ws;
    state_ = State::kWebSocket;
    closed = closed_;
  }
  if (closed) {
    ws->Drop();
    return;
  }
  if (auto st = ws->Accept(raw); !st) {
    srv_.Log("ws accept: " + st.error().Text());
    ws->Drop();
    return;
  }
  was_websocket_ = true;
  ++srv_.open_websockets;
  srv_.Notify(ConnectionEvent::Kind::kUpgraded, remote_, true);
  ws->Start();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ws_ready_ = true;
  }
  // A shutdown that began during the handshake did not see a websocket here
  // yet (see BeginShutdown); the close is ours to send then.
  if (srv_.Stopping()) ws->StartClose(CloseCode::kGoingAway, "server shutting down");
  {
    WebSocket handle(ws);
    try {
      route.websocket(req, handle);
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("websocket handler {} threw: {}", req.path, e.what()));
    } catch (...) {
      srv_.Log(fmt::format("websocket handler {} threw", req.path));
    }
  }  // closes with 1000 when the handler left it open
  --srv_.open_websockets;
}

bool Connection::WriteResponse(const Response& resp, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  CopyHeaders(resp.headers, res);
  if (!resp.body.empty() && res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = resp.body;
  res.keep_alive(keep_alive && !srv_.Stopping());
  res.prepare_payload();
  // HEAD learns the length but gets no body.
  if (head) res.body().clear();
  auto r = Io([&](auto handler) { http::async_write(socket_, res, std::move(handler)); },
              DeadlineAfter(srv_.opts.write_timeout));
  return r.ok();
}

void Connection::Refuse(int status, std::string_view message, unsigned version) {
  Refuse(Response::Error(status, message), version);
}

void Connection::Refuse(const Response& resp, unsigned version) {
  linger_ = true;
  WriteResponse(resp, version, false, false);
}

// While a handler runs nothing else reads the socket; a pending one-byte
// read notices at once when the client hangs up, and cancels the request's
// context so that a long-running handler (an agent's turn) stops. Bytes of
// a pipelined next request stay in the buffer.
void Connection::StartWatch(kit::CancelFunc cancel) {
  client_gone_ = false;
  watch_ = std::make_shared<Waiter>();
  asio::post(strand_, [self = shared_from_this(), watch = watch_, cancel = std::move(cancel)] {
    self->socket_.async_read_some(
        self->buffer_.prepare(4096), [self, watch, cancel](beast::error_code ec, std::size_t n) {
          self->buffer_.commit(n);
          if (ec && ec != asio::error::operation_aborted) {
            self->client_gone_ = true;
            cancel();
          }
          watch->Complete(ec, n);
        });
  });
}

void Connection::StopWatch() {
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  });
  watch_->WaitDone();
  watch_.reset();
}

}  // namespace internal

void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    if (Stopping() || ec == asio::error::operation_aborted) return;
    Log("accept: " + ec.message());
    // Out of descriptors, say: wait a moment instead of spinning on the error.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](beast::error_code) {
      if (!Stopping()) Accept();
    });
    return;
  }
  beast::error_code ignored;
  const std::string remote = FormatEndpoint(socket.remote_endpoint(ignored));
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    if (Stopping()) return;  // the socket closes as it goes out of scope
    if (opts.max_connections > 0 && static_cast<int64_t>(conns.size()) - dropping >= opts.max_connections) {
      evicted = LongestWaiting();
      if (!evicted) {
        // Every connection is busy: this one goes at once, before it costs
        // a thread. Logged sparingly; a flood would fill the log.
        if (refused++ % 1000 == 0) Log(fmt::format("connection limit {} reached: refusing {}", opts.max_connections, remote));
        beast::error_code ignored;
        socket.close(ignored);
        Accept();
        return;
      }
      ++dropping;
    }
    conn = std::make_shared<Connection>(*this, std::move(socket), remote);
    conns.insert(conn);
  }
  if (evicted) evicted->Drop();
  ++open_connections;
  Notify(ConnectionEvent::Kind::kOpened, remote, false);
  try {
    std::thread([this, conn]() mutable {
      conn->Run();
      // Hands over the last reference: a copy left in this lambda would
      // outlive the server's wait and destroy the socket after its context.
      Finished(std::move(conn));
    }).detach();
  } catch (const std::system_error& e) {
    Log(fmt::format("no thread for a connection: {}", e.what()));
    conn->Drop();
    Finished(conn);
  }
  Accept();
}

std::shared_ptr<Connection> HttpServer::Impl::LongestWaiting() {
  std::shared_ptr<Connection> best;
  Clock::time_point best_since{};
  for (const auto& c : conns) {
    if (evicting.count(c.get())) continue;
    auto since = c->WaitingSince();
    if (since && (!best || *since < best_since)) {
      best = c;
      best_since = *since;
    }
  }
  if (best) evicting.insert(best.get());
  return best;
}

void HttpServer::Impl::Finished(std::shared_ptr<Connection> conn) {
  --open_connections;
  Notify(ConnectionEvent::Kind::kClosed, conn->remote(), conn->was_websocket());
  std::lock_guard<std::mutex> lock(sync->mu);
  if (evicting.erase(conn.get()) > 0) --dropping;
  conns.erase(conn);
  // Gone before the server can be: its socket belongs to the server's context.
  conn.reset();
  sync->cv.notify_all();
}

HttpServer::HttpServer(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  bool started;
  {
    std::lock_guard<std::mutex> lock(s.sync->mu);
    started = s.started;
  }
  if (started) {
    auto [now, cancel] = kit::WithCancel(kit::Context());
    cancel();
    (void)Shutdown(now);
    std::unique_lock<std::mutex> lock(s.sync->mu);
    s.sync->cv.wait(lock, [&] { return s.conns.empty(); });
  }
  s.work.reset();
  s.io.stop();
  for (auto& t : s.io_threads) t.join();
}

errs::Result<int> HttpServer::Listen(std::string_view address) {
  auto listener = Listener::Bind(address, impl_->opts.allow_non_loopback);
  if (!listener) return errs::Fail(listener.error());
  return Listen(std::move(*listener));
}

errs::Result<int> HttpServer::Listen(Listener listener) {
  Impl& s = *impl_;
  if (!listener.valid()) return errs::Fail("listen: empty listener");
  {
    std::lock_guard<std::mutex> lock(s.sync->mu);
    if (s.listening) return errs::Fail("listen: already listening");
    s.listening = true;
  }
  const int port = listener.port();
  const bool v6 = listener.ipv6();
  beast::error_code ec;
  s.acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) return errs::Fail("listen: " + ec.message());
  s.port = port;
  return port;
}

errs::Status HttpServer::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.sync->mu);
    if (!s.listening) return errs::Fail("serve: Listen not called");
    if (s.started) return {};
    if (s.Stopping()) return errs::Fail("serve: server shut down");
    s.started = true;
  }
  const int threads = std::max(1, s.opts.io_threads);
  for (int i = 0; i < threads; ++i) s.io_threads.emplace_back([&s] { s.io.run(); });
  asio::post(s.acceptor.get_executor(), [&s] { s.Accept(); });
  return {};
}

errs::Status HttpServer::Serve() {
  if (auto st = Start(); !st) return st;
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.sync->mu);
  s.sync->cv.wait(lock, [&] { return s.Stopping(); });
  return {};
}

errs::Status HttpServer::Shutdown(const kit::Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> conns;
  bool started;
  {
    std::lock_guard<std::mutex> lock(s.sync->mu);
    s.stopping = true;
    started = s.started;
    conns.assign(s.conns.begin(), s.conns.end());
  }
  s.sync->cv.notify_all();  // Serve returns
  if (!started) return {};

  // Stop accepting before anything else, and wait until the acceptor is shut.
  auto closed = std::make_shared<Waiter>();
  asio::post(s.acceptor.get_executor(), [&s, closed] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    closed->Complete(ignored);
  });
  closed->WaitDone();

  for (const auto& c : conns) c->BeginShutdown();
  conns.clear();

  auto sync = s.sync;
  auto wake = ctx.OnDone([sync] {
    std::lock_guard<std::mutex> lock(sync->mu);
    sync->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(sync->mu);
    sync->cv.wait(lock, [&] { return s.conns.empty() || ctx.Done(); });
    if (s.conns.empty()) return {};
    conns.assign(s.conns.begin(), s.conns.end());
  }
  s.base.second();
  for (const auto& c : conns) c->Drop();
  return errs::Fail(errs::Error::Wrap("shutdown", ctx.Err().value_or(errs::Error::Of(errs::kCanceled))));
}

int HttpServer::port() const { return impl_->port.load(); }

int64_t HttpServer::OpenConnections() const { return impl_->open_connections.load(); }

int64_t HttpServer::OpenWebSockets() const { return impl_->open_websockets.load(); }

}  // namespace pelmo::netkit
