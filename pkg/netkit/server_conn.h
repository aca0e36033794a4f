// What the HTTP server's connections and the server itself share: the
// server's state, one connection, and the response writer of an exchange.
// Internal to netkit; split from server.cpp so that reading requests and
// writing responses compile as separate files.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pkg/kit/taskgroup.h"
#include "pkg/kit/wait_state.h"
#include "pkg/netkit/log_sampler.h"
#include "pkg/netkit/server.h"
#include "pkg/netkit/ws_conn.h"

namespace pelmo::netkit {

namespace internal {

using RawRequest = http::request<http::string_body>;

// The most a connection reads at once while it waits for a request or
// watches for a hang-up.
inline constexpr std::size_t kReadPiece = 4096;

// 1xx, 204 and 304 answers carry no body.
inline bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

template <typename Message>
void CopyHeaders(const Headers& from, Message& to) {
  for (const auto& [name, value] : from) to.insert(name, value);
}

class Connection;

}  // namespace internal

// What connections and HttpServer share. The mutex and condition variable
// sit behind a shared pointer because context callbacks may still run after
// the server is gone.
struct HttpServer::Impl {
  using Sync = kit::WaitState;

  Impl(Router r, Admission a, ServerOptions o)
      : router(std::move(r)),
        admission(std::move(a)),
        opts(std::move(o)),
        max_connections(opts.max_connections > 0 ? opts.max_connections : DefaultConnectionCap()),
        work(internal::asio::make_work_guard(io)),
        acceptor(internal::asio::make_strand(io)),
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
  void OnAccept(internal::beast::error_code ec, internal::tcp::socket socket);
  void Finished(std::shared_ptr<internal::Connection> conn);
  // Answers a connection that finds every place taken with 503 and closes
  // it, all on the I/O threads.
  void RefuseBusy(internal::tcp::socket socket);
  // The connection to drop to make room, marked as being evicted (see
  // ServerOptions::max_connections for the order); null when every
  // connection serves the owner. REQUIRES: sync->mu held.
  std::shared_ptr<internal::Connection> PickToEvict();

  const Router router;
  const Admission admission;
  const ServerOptions opts;
  const int64_t max_connections;
  internal::asio::io_context io;
  internal::asio::executor_work_guard<internal::asio::io_context::executor_type> work;
  kit::TaskGroup io_threads{kit::TaskGroup::Options{.limit = 0, .name = "server io", .starter = {}}};
  internal::tcp::acceptor acceptor;
  std::atomic<int> port{0};
  // Every request context derives from it; cancelled when a shutdown runs out of time.
  std::pair<kit::Context, kit::CancelFunc> base;
  std::atomic<int64_t> open_connections{0};
  std::atomic<int64_t> open_websockets{0};
  std::atomic<bool> stopping{false};

  std::shared_ptr<Sync> sync = std::make_shared<Sync>();
  // Guarded by sync->mu.
  std::set<std::shared_ptr<internal::Connection>> conns;
  // Connections dropped to make room whose threads have not yet ended: they
  // no longer count against the cap.
  std::set<const internal::Connection*> evicting;
  int64_t dropping = 0;
  // Connections turned away because every place was busy.
  LogSampler busy_log;
  // Connections being answered 503 (see RefuseBusy); beyond a bound they are
  // closed without an answer, so a flood costs no more descriptors.
  std::atomic<int> busy_refusals{0};
  bool listening = false;
  bool started = false;

  // The connections' threads (the connection cap bounds them). Declared
  // last, so it is destroyed first: it joins threads whose last steps
  // (Finished) touch the members above.
  kit::TaskGroup conn_threads{kit::TaskGroup::Options{.limit = 0, .name = "connection", .starter = {}}};
};

namespace internal {

// One TCP connection, served on a thread of its own from its first request
// to its close. Its socket lives on a strand; the thread blocks on each
// operation in turn (see asio_bridge.h).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, tcp::socket socket, std::string remote)
      : srv_(srv),
        strand_(socket.get_executor()),
        socket_(std::move(socket)),
        remote_(std::move(remote)),
        buffer_(std::max<std::size_t>(srv.opts.header_limit, 1)) {}

  void Run();
  // Shutdown's first step: a connection waiting for a request is closed, a
  // websocket is asked to close; a request in progress runs on.
  void BeginShutdown();
  // Closes the socket at once. Safe from any thread.
  void Drop();
  // Drop for a connection CloseIfSpare chose to make room: the context of
  // a stranger's request being answered ends too. Safe from any thread.
  void Evict();

  const std::string& remote() const { return remote_; }
  bool was_websocket() const { return was_websocket_.load(); }
  // Whether and how the connection may be dropped to make room, and since
  // when it has been so; none while it serves the owner, a websocket or a
  // head not yet judged, and once closed. Kinds in the order they go.
  struct Spare {
    enum class Kind {
      kRefused,   // only being closed after a refusal
      kStranger,  // its last request was let in as a stranger's
      kWaiting,   // waits for its first request: silent, or still sending
      kOwnerIdle, // the owner's, kept alive between its requests
    };
    Kind kind = Kind::kWaiting;
    Clock::time_point since{};
    // Whether this one should go before other.
    bool Before(const Spare& other) const {
      return kind != other.kind ? kind < other.kind : since < other.since;
    }
  };
  std::optional<Spare> SpareSince();
  // Marks the connection closed when it is still spare, in one step under
  // its own lock, so that a request whose head arrived since SpareSince
  // looked is served rather than cut off by the eviction; false when it is
  // no longer spare. Evict then closes it.
  bool CloseIfSpare();

 private:
  friend class StreamWriter;
  // kClosing: a refused request's answer was sent; the connection only
  // drains what the client still sends before it closes.
  enum class State { kIdle, kActive, kClosing, kWebSocket };
  // Who the connection's last request came from: kUnjudged until its head
  // has passed admission (and while a new head is judged), kStranger also
  // once refused.
  enum class Caller { kUnjudged, kOwner, kStranger };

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
  void SetCaller(Caller caller);
  bool Stranger();
  // When a write of an answer must be done: the stranger's short limit
  // applies to a stranger's answers and to refusals.
  Clock::time_point WriteDeadline();
  // How much one read between requests may add to buffer_: a piece of at
  // most kReadPiece bytes, or less where the buffer is near its bound; 0
  // when it is full. Connection thread only, while no read is in flight.
  std::size_t ReadRoom() const;
  std::optional<RawRequest> ReadRequest(bool first);
  // The request as handlers see it, without its body and context.
  Request HeadOf(const RawRequest& raw) const;
  // The loopback guard and the server's admission check on a request's head;
  // false when the request was refused (and answered).
  bool Admit(const RawRequest& raw);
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
  // Read and not yet parsed: the rest of a request being read, or requests
  // a client pipelined behind the one being answered. Its bound is the
  // header limit, one request head, however many requests wait: what a
  // client sends faster than it is answered stays in the kernel, where TCP
  // makes the client wait, instead of growing here with every answer.
  beast::flat_buffer buffer_;
  std::shared_ptr<Waiter> watch_;
  std::atomic<bool> client_gone_{false};
  std::atomic<bool> was_websocket_{false};
  bool linger_ = false;  // connection thread only

  std::mutex mu_;
  State state_ = State::kIdle;
  Clock::time_point state_since_ = Clock::now();
  Caller caller_ = Caller::kUnjudged;
  // Ends the context of the request being served; empty between requests.
  kit::CancelFunc cancel_;
  bool closed_ = false;
  std::shared_ptr<WsConn> ws_;
  bool ws_ready_ = false;  // the handshake is done

  // Open, and between requests or only closing (under mu_).
  bool WaitingLocked() const { return !closed_ && (state_ == State::kIdle || state_ == State::kClosing); }
  std::optional<Spare> SpareLocked() const;
};

// The ResponseWriter of one exchange on a connection.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(Connection& conn, unsigned version, bool head, bool keep_alive)
      : conn_(conn), version_(version), head_(head), keep_alive_(keep_alive) {}

  errs::Status Respond(const Response& response) override;
  errs::Status Start(int status, const Headers& headers) override;
  errs::Status Write(std::string_view data) override;
  bool started() const override { return started_; }

  // Ends the exchange; false when the connection cannot carry another one.
  bool Finish(bool handler_failed);

 private:
  tl::unexpected<errs::Error> Broken(beast::error_code ec = {});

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

}  // namespace internal

}  // namespace pelmo::netkit
