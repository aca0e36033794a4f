#include "pkg/netkit/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "pkg/netkit/loopback.h"
#include "pkg/netkit/server_conn.h"

namespace pelmo::netkit {

using namespace internal;

namespace internal {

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
  // A new head: whoever sent the last one, this one may carry the token.
  if (state == State::kActive) caller_ = Caller::kUnjudged;
  return true;
}

void Connection::SetCaller(Caller caller) {
  std::lock_guard<std::mutex> lock(mu_);
  caller_ = caller;
}

bool Connection::Stranger() {
  std::lock_guard<std::mutex> lock(mu_);
  return caller_ == Caller::kStranger;
}

Clock::time_point Connection::WriteDeadline() {
  const ServerOptions& opts = srv_.opts;
  auto limit = opts.write_timeout;
  if (Stranger() && opts.stranger_write_timeout.count() > 0 &&
      (limit.count() <= 0 || opts.stranger_write_timeout < limit)) {
    limit = opts.stranger_write_timeout;
  }
  return DeadlineAfter(limit);
}

std::optional<Connection::Spare> Connection::SpareLocked() const {
  if (closed_) return std::nullopt;
  switch (state_) {
    case State::kClosing:
      return Spare{Spare::Kind::kRefused, state_since_};
    case State::kIdle:
      // A connection the owner keeps alive goes after every one that may be
      // a stranger's: a flood of silent connections, each opened in the
      // place of the one before, would otherwise reach it once it is the
      // longest waiting.
      switch (caller_) {
        case Caller::kStranger: return Spare{Spare::Kind::kStranger, state_since_};
        case Caller::kOwner: return Spare{Spare::Kind::kOwnerIdle, state_since_};
        case Caller::kUnjudged: return Spare{Spare::Kind::kWaiting, state_since_};
      }
      return std::nullopt;
    case State::kActive:
      // Only a stranger's request is cut off; one still being judged may be
      // the owner's.
      if (caller_ == Caller::kStranger) return Spare{Spare::Kind::kStranger, state_since_};
      return std::nullopt;
    case State::kWebSocket:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Connection::Spare> Connection::SpareSince() {
  std::lock_guard<std::mutex> lock(mu_);
  return SpareLocked();
}

bool Connection::CloseIfSpare() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!SpareLocked()) return false;
  closed_ = true;  // Enter refuses from now on: no request starts on it
  return true;
}

void Connection::BeginShutdown() {
  std::shared_ptr<WsConn> ws;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ws_ready_) ws = ws_;
    idle = WaitingLocked();
  }
  if (ws) ws->StartClose(CloseCode::kGoingAway, "server shutting down");
  if (idle) Drop();
}

void Connection::Evict() {
  kit::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = cancel_;
  }
  // A stranger's handler still at work has nobody left to answer.
  if (cancel) cancel();
  Drop();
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

Request Connection::HeadOf(const RawRequest& raw) const {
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
  req.remote = remote_;
  req.version = static_cast<int>(raw.version());
  return req;
}

bool Connection::Admit(const RawRequest& raw) {
  const ServerOptions& opts = srv_.opts;
  const unsigned version = raw.version();
  const Request head = HeadOf(raw);
  // Without Host there is nothing to check, so a request without one passes
  // only where Host is not checked (HTTP/1.0 allowed leaving it out).
  const size_t hosts = raw.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && (version >= 11 || opts.check_host))) {
    Refuse(400, hosts > 1 ? "more than one Host header" : "missing Host header", version);
    return false;
  }
  if (opts.check_host && !(opts.host_allowed ? opts.host_allowed(head.headers.Get("Host"))
                                             : IsLoopbackHost(head.headers.Get("Host")))) {
    Refuse(403, "forbidden: host not allowed", version);
    return false;
  }
  if (opts.check_origin && head.headers.Has("Origin") && !IsLoopbackOrigin(head.headers.Get("Origin"))) {
    Refuse(403, "forbidden: origin not allowed", version);
    return false;
  }
  Admission::Verdict verdict;
  try {
    verdict = srv_.admission(head);
  } catch (const std::exception& e) {
    srv_.Log(fmt::format("admission check {} {} threw: {}", head.method, head.path, e.what()));
    verdict.refusal = Response::Error(500, "internal server error");
  } catch (...) {
    srv_.Log(fmt::format("admission check {} {} threw", head.method, head.path));
    verdict.refusal = Response::Error(500, "internal server error");
  }
  if (verdict.refusal) {
    Refuse(*verdict.refusal, version);
    return false;
  }
  SetCaller(verdict.caller == Admission::Caller::kOwner ? Caller::kOwner : Caller::kStranger);
  return true;
}

bool Connection::Serve(RawRequest raw) {
  auto [ctx, cancel] = kit::WithCancel(srv_.base.first);
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = cancel;
  }
  Request req = HeadOf(raw);
  req.body = std::move(raw.body());
  req.context = ctx;
  const unsigned version = raw.version();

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
  } else if (match.route->websocket && Stranger()) {
    // A websocket holds its place for as long as its client likes.
    Refuse(403, "forbidden: a websocket needs the server's token", version);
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = nullptr;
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

std::size_t Connection::ReadRoom() const {
  return std::min(kReadPiece, buffer_.max_size() - buffer_.size());
}

// While a handler runs nothing else reads the socket; a pending read
// notices at once when the client hangs up, and cancels the request's
// context so that a long-running handler (an agent's turn) stops. Bytes of
// a pipelined next request stay in the buffer, up to its bound. A client
// that has already sent that much is not watched: it hears of its hang-up
// when the answer cannot be written, since reading on would keep its bytes
// without bound (one piece more for every request answered).
void Connection::StartWatch(kit::CancelFunc cancel) {
  client_gone_ = false;
  watch_ = std::make_shared<Waiter>();
  const std::size_t room = ReadRoom();
  if (room == 0) {
    watch_->Complete(beast::error_code());
    return;
  }
  asio::post(strand_, [self = shared_from_this(), watch = watch_, room, cancel = std::move(cancel)] {
    self->socket_.async_read_some(
        self->buffer_.prepare(room), [self, watch, cancel](beast::error_code ec, std::size_t n) {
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
    if (static_cast<int64_t>(conns.size()) - dropping >= max_connections) {
      evicted = PickToEvict();
      if (!evicted) {
        // Every connection is busy: this one is told so, before it costs a
        // thread. Logged sparingly; a flood would fill the log.
        if (auto skipped = busy_log.Take()) {
          Log(fmt::format("connection limit {} reached: refusing {}{}", max_connections, remote,
                          LogSampler::Skipped(*skipped)));
        }
        RefuseBusy(std::move(socket));
        Accept();
        return;
      }
      ++dropping;
    }
    conn = std::make_shared<Connection>(*this, std::move(socket), remote);
    conns.insert(conn);
  }
  if (evicted) evicted->Evict();
  ++open_connections;
  Notify(ConnectionEvent::Kind::kOpened, remote, false);
  auto started = conn_threads.Start([this, conn]() mutable {
    conn->Run();
    // Hands over the last reference: a copy left in this lambda would
    // outlive the server's wait and destroy the socket after its context.
    Finished(std::move(conn));
  });
  if (!started) {
    Log(fmt::format("no thread for a connection: {}", started.error().Text()));
    conn->Drop();
    Finished(conn);
  }
  Accept();
}

namespace {

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 34\r\n"
    "\r\n"
    "server busy: too many connections\n";
// At most this many busy answers are on their way at once; past it a new
// connection is closed without one.
constexpr int kMaxBusyRefusals = 64;
// A refused client's request bytes are read (and dropped) for at most this
// long and this much, so that closing does not reset the connection before
// the client has read its answer.
constexpr std::chrono::seconds kBusyLinger{1};
constexpr std::size_t kBusyDrainLimit = 64 << 10;

// One 503 answer in flight. Its socket and timer share the socket's strand.
struct BusyRefusal {
  explicit BusyRefusal(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
};

void DrainBusy(std::shared_ptr<BusyRefusal> r, std::atomic<int>* count) {
  r->socket.async_read_some(asio::buffer(r->sink), [r, count](beast::error_code ec, std::size_t n) {
    r->drained += n;
    if (!ec && r->drained < kBusyDrainLimit && r->socket.is_open()) {
      DrainBusy(r, count);
      return;
    }
    beast::error_code ignored;
    r->timer.cancel();
    r->socket.close(ignored);
    --*count;
  });
}

}  // namespace

void HttpServer::Impl::RefuseBusy(tcp::socket socket) {
  beast::error_code ignored;
  if (busy_refusals.fetch_add(1) >= kMaxBusyRefusals) {
    --busy_refusals;
    socket.close(ignored);
    return;
  }
  auto r = std::make_shared<BusyRefusal>(std::move(socket));
  std::atomic<int>* count = &busy_refusals;
  // Runs on the socket's strand: the accept handler does not.
  asio::post(r->socket.get_executor(), [r, count] {
    r->timer.expires_after(kBusyLinger);
    r->timer.async_wait([r](beast::error_code ec) {
      if (ec) return;  // cancelled: the drain ended first
      beast::error_code ignored;
      r->socket.close(ignored);  // the pending read ends, and with it the refusal
    });
    asio::async_write(r->socket, asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()),
                      [r, count](beast::error_code ec, std::size_t) {
                        if (!ec) {
                          beast::error_code ignored;
                          r->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        }
                        DrainBusy(r, count);
                      });
  });
}

std::shared_ptr<Connection> HttpServer::Impl::PickToEvict() {
  // A connection found waiting may start a request before it is dropped:
  // the choice is confirmed under its own lock, and one that got busy
  // meanwhile leaves its place to the next best.
  for (;;) {
    std::shared_ptr<Connection> best;
    Connection::Spare best_spare;
    for (const auto& c : conns) {
      if (evicting.count(c.get())) continue;
      auto spare = c->SpareSince();
      // A refused client has had its answer, a stranger's may wait; one
      // still to speak may be the owner whose head is on its way, and one
      // the owner keeps alive is the owner's.
      if (spare && (!best || spare->Before(best_spare))) {
        best = c;
        best_spare = *spare;
      }
    }
    if (!best) return nullptr;
    if (best->CloseIfSpare()) {
      evicting.insert(best.get());
      return best;
    }
  }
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

Admission Admission::By(Check check) {
  return Admission([check = std::move(check)](const Request& head) { return Verdict{check(head), Caller::kOwner}; });
}

Admission Admission::Anyone() {
  return Admission([](const Request&) { return Verdict{}; });
}

Admission Admission::AnyoneWithoutBody() {
  return Admission([](const Request& head) {
    const std::string length = head.headers.Get("Content-Length");
    if (head.headers.Has("Transfer-Encoding") || (!length.empty() && length != "0")) {
      return Verdict{Response::Error(413, "this server takes no request body"), Caller::kStranger};
    }
    return Verdict{std::nullopt, Caller::kStranger};
  });
}

Admission Admission::OpenWhere(std::function<bool(const Request& head)> is_open,
                               std::function<bool(const Request& head)> holds_token) const {
  return Admission([is_open = std::move(is_open), holds_token = std::move(holds_token), owner = judge_,
                    anyone = AnyoneWithoutBody().judge_](const Request& head) {
    if (!is_open(head)) return owner(head);
    if (holds_token(head)) return Verdict{std::nullopt, Caller::kOwner};
    return anyone(head);
  });
}

int64_t ConnectionCapForLimit(uint64_t soft_limit) {
  if (soft_limit <= static_cast<uint64_t>(kReservedDescriptors)) return kMinConnections;
  const uint64_t spare = (soft_limit - kReservedDescriptors) / kDescriptorsPerConnection;
  return static_cast<int64_t>(std::clamp<uint64_t>(spare, kMinConnections, kMaxConnections));
}

int64_t DefaultConnectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kMinConnections;
  return ConnectionCapForLimit(lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur));
}

HttpServer::HttpServer(Router router, Admission admission, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(admission), std::move(options))) {}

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
  s.io_threads.Wait();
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
  for (int i = 0; i < threads; ++i) {
    auto st = s.io_threads.Start([&s] { s.io.run(); });
    if (st) continue;
    if (i == 0) {
      // Nothing would ever serve: not started, so that the destructor does
      // not wait on an acceptor nobody runs.
      std::lock_guard<std::mutex> lock(s.sync->mu);
      s.started = false;
      return errs::Fail(errs::Error::Wrap("serve", st.error()));
    }
    // Fewer I/O threads serve the same, only with less parallelism.
    s.Log(fmt::format("serve: {} of {} I/O threads: {}", i, threads, st.error().Text()));
    break;
  }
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
  auto wake = kit::WakeOnDone(ctx, sync);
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

int64_t HttpServer::max_connections() const { return impl_->max_connections; }

int64_t HttpServer::OpenConnections() const { return impl_->open_connections.load(); }

int64_t HttpServer::OpenWebSockets() const { return impl_->open_websockets.load(); }

}  // namespace pelmo::netkit
