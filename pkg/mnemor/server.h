// The history daemon's network face: an HTTP server on an ephemeral port of
// 127.0.0.1 with two endpoints.
//
//   /health  {"ok":true, "open_conns":N, "version":"mnemor/1"}: nothing about
//            the user (any local account can ask)
//   /ws      a websocket of the history protocol (sessionproto::Frame): a
//            client opens one topic, then indexes turns into it, searches
//            it and asks which turn numbers it holds for a session. Every
//            text message is answered by exactly one frame, in request
//            order; binary messages get no answer.
//
// Who may connect: the server listens on loopback only and refuses requests
// whose Host is not a loopback name (DNS rebinding) and browser requests whose
// Origin is foreign. Before a websocket handshake, an Origin that names
// another host:port than the Host (another site on a loopback port) gets 403,
// and a request without the daemon's token ("Authorization: Bearer <token>";
// every local account can reach a loopback port) gets 401. Incoming messages are limited to
// kMaxMessageBytes (a longer one closes the connection with 1009), and a
// connection that sends nothing for the ping time-out is dropped.
//
// Each websocket connection owns the one topic store it opened, and the
// store is closed when the connection ends. Topic ids from the network are
// checked by the StoreFactory before they name a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/log/writer.h"
#include "pkg/mnemor/store.h"
#include "pkg/netkit/log_sampler.h"
#include "pkg/sessionproto/records.h"

namespace pelmo::netkit {
class HttpServer;
class WebSocket;
struct Request;
struct Response;
}  // namespace pelmo::netkit

namespace pelmo::mnemor {

// The longest websocket message the server reads.
inline constexpr std::size_t kMaxMessageBytes = 32768;
// How long a connection may stay silent when ServerOptions leaves it open.
inline constexpr std::chrono::milliseconds kDefaultPingTimeout{60000};
// How long writing one reply may take.
inline constexpr std::chrono::milliseconds kSendTimeout{10000};
// How long a new connection may take to send its request's header: pelmo
// sends it at once, and a silent connection holds a descriptor and a thread.
inline constexpr std::chrono::milliseconds kHeaderTimeout{5000};
// The version the health answer reports; clients check its "mnemor/" prefix.
inline constexpr char kHealthVersion[] = "mnemor/1";

// Receives one log line without its line break. Must be safe for concurrent
// use: connections log from their own threads.
using LineLogger = std::function<void(std::string_view line)>;

// A logger that writes each line through the process's logging package in
// its plain form: behind `prefix` and the local date and time ("2026/01/31
// 09:05:00", with ".123456" when microseconds is set) and a space, one whole
// line per write, control characters escaped (lines carry texts clients
// sent). To standard error, or to the given writer.
LineLogger StderrLogger(std::string prefix, bool microseconds);
LineLogger WriterLogger(log::Writer writer, std::string prefix, bool microseconds);

struct ServerOptions {
  // The directory of the topic databases. Required.
  std::string base_dir;
  // The secret a websocket handshake must present. Empty: every handshake
  // is refused.
  std::string token;
  // None: StderrLogger("", false), the process's standard log lines.
  LineLogger logger;
  // The longest wait for a connection's next message; zero means
  // kDefaultPingTimeout. Pings and pongs do not extend it.
  std::chrono::milliseconds ping_timeout{0};
  // The tokenizer the stores index and search with; none: the process-wide
  // Default(). REQUIRES: outlives the server.
  Tokenizer* tokenizer = nullptr;
  // The cap on connections served at once; zero: what the open-file limit
  // leaves room for (netkit::DefaultConnectionCap: a websocket with its
  // topic database holds about four descriptors). At the cap a refused or
  // silent connection is dropped to make room, so strangers never lock
  // pelmo or /health out.
  int64_t max_connections = 0;
};

// One connection's open topic: at most one store at a time, replaced by each
// "open". Safe for concurrent use (a lock guards topic and store), although
// the server uses each one from its connection's thread only.
class ConnState {
 public:
  // REQUIRES: factory outlives the state.
  explicit ConnState(const StoreFactory& factory) : factory_(factory) {}
  ~ConnState() { Close(); }
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  // Closes the open store, if any, then opens topic_id. On failure the state
  // has no open topic and the factory's error is returned. The store stays
  // owned by the state; the pointer is valid until the next Open or Close.
  errs::Result<Store*> Open(std::string_view topic_id);
  // The open store, or nullptr.
  Store* store();
  // The open topic id, or "".
  std::string topic();
  // Closes the open store, if any.
  void Close();

 private:
  const StoreFactory& factory_;
  std::mutex mu_;
  std::string topic_;
  std::unique_ptr<Store> store_;
};

// Lifecycle: New, Listen, Serve (on a thread of its own) and Shutdown from
// another thread, then destroy. OpenConns, port and Shutdown are safe from
// any thread.
class Server {
 public:
  // Fails with "BaseDir required" for an empty base directory, and with
  // "tokenizer init: <cause>" when the process-wide tokenizer did not load.
  static errs::Result<std::unique_ptr<Server>> New(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on a port the system picks and routes "/health" and
  // "/ws". Returns the port; the bind error is returned unchanged.
  errs::Result<int> Listen();
  // Serves until Shutdown; then returns without error. Fails with
  // "Listen() not called" before Listen.
  errs::Status Serve();
  // Stops accepting, closes idle HTTP connections and waits for running
  // requests until ctx ends. Websocket connections are sent a close (1001)
  // and end as their handlers notice. Returns the context's error when it
  // ended first.
  errs::Status Shutdown(const kit::Context& ctx);

  // Websocket connections being served: between an accepted handshake and
  // the end of their handler.
  int64_t OpenConns() const { return open_count_.load(); }
  // The bound port; 0 before Listen.
  int port() const { return port_; }
  const ServerOptions& options() const { return opts_; }

  // The answer to one decoded request frame: the reply frame to send (an
  // "error" frame for a request not done, whose code tells a client whether
  // to send it again: "refused" only for a request that is refused whenever
  // it comes, "unavailable" for a failure of the store that may pass, so
  // that a turn is never dropped for a full disk). Runs the store calls of the
  // request on the calling thread. Exposed so that the frame table can be
  // tested without a socket; the websocket handler calls it for each frame.
  sessionproto::Frame Dispatch(ConnState& state, const sessionproto::Frame& request);

 private:
  explicit Server(ServerOptions options);

  void HandleWS(const netkit::Request& req, netkit::WebSocket& ws);
  // The refusal of an upgrade request (403 or 401), or none; judged on the
  // request's head.
  std::optional<netkit::Response> CheckUpgrade(const netkit::Request& req) const;
  // Whether the request carries this run's token; logs nothing.
  bool HoldsToken(const netkit::Request& req) const;
  std::string HealthBody() const;
  void Log(std::string_view line) const;

  ServerOptions opts_;
  Tokenizer& tokenizer_;
  StoreFactory factory_;
  std::unique_ptr<netkit::HttpServer> http_;
  int port_ = 0;
  std::atomic<int64_t> open_count_{0};
  std::atomic<bool> shutting_down_{false};
  // Upgrades refused for their Origin, for want of a token, for a wrong
  // one: any local account can send them, so each kind is logged sparingly.
  mutable netkit::LogSampler origin_refusals_, no_token_refusals_, wrong_token_refusals_;
};

// The error frame of a failed request: type "error", the request's id (none
// for an undecodable one), the message and why it was not done
// (sessionproto::kError...).
sessionproto::Frame ErrorFrame(std::string_view id, std::string_view msg, std::string_view code);

}  // namespace pelmo::mnemor
