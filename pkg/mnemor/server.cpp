#include "pkg/mnemor/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpkit/token.h"
#include "pkg/log/log.h"
#include "pkg/netkit/http.h"
#include "pkg/netkit/listener.h"
#include "pkg/netkit/router.h"
#include "pkg/netkit/server.h"
#include "pkg/netkit/websocket.h"
#include "pkg/platform/fd.h"
#include "pkg/sessionproto/pidfile.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"

namespace pelmo::mnemor {

namespace sp = sessionproto;

namespace {

// The host[:port] of an Origin value ("http://127.0.0.1:4242" gives
// "127.0.0.1:4242"); empty when it is not of the form scheme://host.
std::string_view OriginHost(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string_view rest = origin.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  // Userinfo is not part of the host.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

sp::Frame Reply(std::string_view type, std::string_view id) {
  sp::Frame f;
  f.type = std::string(type);
  f.id = std::string(id);
  return f;
}

}  // namespace

LineLogger StderrLogger(std::string prefix, bool microseconds) {
  return WriterLogger(log::Writer::Stderr(), std::move(prefix), microseconds);
}

LineLogger WriterLogger(log::Writer writer, std::string prefix, bool microseconds) {
  log::Config cfg;
  cfg.console = true;
  cfg.stderr_writer = std::move(writer);
  cfg.console_format = log::ConsoleFormat::kPlain;
  cfg.console_prefix = std::move(prefix);
  cfg.console_microseconds = microseconds;
  // Without a log file nothing can fail.
  std::shared_ptr<log::Logger> logger = log::New(std::move(cfg)).value_or(nullptr);
  return [logger](std::string_view line) {
    if (logger) logger->Info(kit::Context::Background(), line);
  };
}

sp::Frame ErrorFrame(std::string_view id, std::string_view msg, std::string_view code) {
  sp::Frame f = Reply(sp::kFrameError, id);
  f.msg = std::string(msg);
  f.code = std::string(code);
  return f;
}

namespace {

// The answer to a store call that failed: a request the store refuses as it
// is, or a topic file that is not the user's own (both refused however often
// they come), or a failure that may pass (SQLite's I/O errors, a full disk,
// a busy or unopenable database), which is everything else.
sp::Frame StoreError(std::string_view id, const errs::Error& err) {
  const bool refused = errs::Is(err, kMalformed) || errs::Is(err, kNotOurFile);
  return ErrorFrame(id, err.Text(), refused ? sp::kErrorRefused : sp::kErrorUnavailable);
}

}  // namespace

// ---- ConnState ----

errs::Result<Store*> ConnState::Open(std::string_view topic_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // The old topic is closed first, also when the same topic is asked for
  // again, so a failed open leaves the connection with no topic at all
  // rather than silently with the old one.
  if (store_) {
    store_->Close();
    store_.reset();
    topic_.clear();
  }
  auto opened = factory_.Get(topic_id);
  if (!opened) return errs::Fail(opened.error());
  store_ = std::move(*opened);
  topic_ = std::string(topic_id);
  return store_.get();
}

Store* ConnState::store() {
  std::lock_guard<std::mutex> lock(mu_);
  return store_.get();
}

std::string ConnState::topic() {
  std::lock_guard<std::mutex> lock(mu_);
  return topic_;
}

void ConnState::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (store_) store_->Close();
  store_.reset();
  topic_.clear();
}

// ---- Server ----

Server::Server(ServerOptions options)
    : opts_(std::move(options)), tokenizer_(*opts_.tokenizer), factory_(opts_.base_dir, tokenizer_) {}

Server::~Server() = default;

errs::Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  if (options.base_dir.empty()) return errs::Fail("BaseDir required");
  if (!options.logger) options.logger = StderrLogger("", false);
  // The daemon must not serve with a tokenizer that lacks its dictionary:
  // the turns it indexed then would never be found by their words.
  if (!options.tokenizer) options.tokenizer = &Default();
  if (auto st = options.tokenizer->Init(); !st) return errs::Fail(errs::Error::Wrap("tokenizer init", st.error()));
  if (options.ping_timeout.count() <= 0) options.ping_timeout = kDefaultPingTimeout;
  return std::unique_ptr<Server>(new Server(std::move(options)));
}

void Server::Log(std::string_view line) const { opts_.logger(line); }

std::string Server::HealthBody() const {
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["open_conns"] = OpenConns();
  j["version"] = kHealthVersion;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

errs::Result<int> Server::Listen() {
  auto listener = netkit::Listener::Bind("127.0.0.1:0");
  if (!listener) return errs::Fail(listener.error());

  netkit::Router router;
  router.Handle(std::string(netkit::kAnyMethod), "/health",
                [this](const netkit::Request&) { return netkit::Response::Json(200, HealthBody()); });
  netkit::WebSocketOptions ws_opts;
  ws_opts.read_limit = kMaxMessageBytes;
  ws_opts.read_timeout = opts_.ping_timeout;
  ws_opts.write_timeout = kSendTimeout;
  router.HandleWebSocket(
      "/ws", [this](const netkit::Request& req, netkit::WebSocket& ws) { HandleWS(req, ws); }, ws_opts);
  // The upgrade is judged on its head, before anything else is read; /health
  // is open to every local account and, like every other path, takes no
  // body. pelmo's launcher asks it with the token, as the owner: under a
  // flood of strangers its question is never the one cut off, which would
  // make it take a healthy daemon for a dead one.
  auto admission =
      netkit::Admission::By([this](const netkit::Request& head) { return CheckUpgrade(head); })
          .OpenWhere([](const netkit::Request& head) { return head.path != "/ws"; },
                     [this](const netkit::Request& head) { return HoldsToken(head); });

  netkit::ServerOptions http_opts;
  http_opts.log = [this](std::string_view line) { Log(line); };
  http_opts.header_timeout = kHeaderTimeout;
  http_opts.max_connections = opts_.max_connections;
  http_ = std::make_unique<netkit::HttpServer>(std::move(router), std::move(admission), std::move(http_opts));
  auto port = http_->Listen(std::move(*listener));
  if (!port) {
    http_.reset();
    return errs::Fail(port.error());
  }
  port_ = *port;
  return port_;
}

errs::Status Server::Serve() {
  if (!http_) return errs::Fail("Listen() not called");
  auto st = http_->Serve();
  // A Shutdown that came before Serve got going makes the HTTP server
  // refuse to start; that is the same orderly end as a later one.
  if (!st && shutting_down_.load()) return {};
  return st;
}

errs::Status Server::Shutdown(const kit::Context& ctx) {
  if (!http_) return {};
  shutting_down_.store(true);
  return http_->Shutdown(ctx);
}

std::optional<netkit::Response> Server::CheckUpgrade(const netkit::Request& req) const {
  // The HTTP layer has already refused a Host that is not loopback and an
  // Origin off the loopback interface. A page served from another loopback
  // port is still another site; only an Origin naming this very host:port
  // (or none, as pelmo sends) may talk to the daemon.
  if (req.headers.Has("Origin")) {
    const std::string origin = req.headers.Get("Origin");
    const std::string host = req.headers.Get("Host");
    if (!textutil::EqualFoldASCII(OriginHost(origin), host)) {
      if (auto skipped = origin_refusals_.Take()) {
        Log(fmt::format("ws accept: request Origin {} is not authorized for Host {}{}", textutil::Quote(origin),
                        textutil::Quote(host), netkit::LogSampler::Skipped(*skipped)));
      }
      return netkit::Response::Error(403, "forbidden: origin not allowed");
    }
  }
  // Every local account reaches the loopback port; only the user who can
  // read the pid file knows the token. The value itself is never logged.
  if (!HoldsToken(req)) {
    const std::string auth = req.headers.Get(sp::kAuthHeader);
    if (auto skipped = (auth.empty() ? no_token_refusals_ : wrong_token_refusals_).Take()) {
      Log(fmt::format("ws accept: {} from {}{}", auth.empty() ? "no token" : "wrong token", req.remote,
                      netkit::LogSampler::Skipped(*skipped)));
    }
    return netkit::Response::Error(401, "unauthorized");
  }
  return std::nullopt;
}

bool Server::HoldsToken(const netkit::Request& req) const {
  return httpkit::TokenEqual(opts_.token, httpkit::TokenFromBearer(req.headers.Get(sp::kAuthHeader)));
}

void Server::HandleWS(const netkit::Request& req, netkit::WebSocket& ws) {
  ++open_count_;
  ConnState state(factory_);
  const kit::Context& ctx = req.context;

  auto send = [&](const sp::Frame& frame) -> errs::Status {
    return ws.SendText(ctx, sp::EncodeFrame(frame));
  };

  errs::Error read_err;
  for (;;) {
    auto msg = ws.Read(ctx);
    if (!msg) {
      read_err = msg.error();
      break;
    }
    if (msg->type != netkit::MessageType::kText) {
      Log("ws: non-text frame; ignoring");
      continue;
    }
    auto request = sp::DecodeFrame(msg->data);
    if (!request) {
      (void)send(ErrorFrame("", "bad json: " + request.error().Text(), sp::kErrorRefused));
      continue;
    }
    sp::Frame reply = Dispatch(state, *request);
    if (reply.type == sp::kFrameError) Log(fmt::format("dispatch {}: {}", request->type, reply.msg));
    if (auto st = send(reply); !st) {
      Log(fmt::format("dispatch {}: {}", request->type, st.error().Text()));
      (void)send(ErrorFrame(request->id, st.error().Text(), sp::kErrorUnavailable));
    }
  }

  if (!ctx.Done()) Log("ws read: " + read_err.Text());
  state.Close();
  ws.Close(netkit::CloseCode::kNormal, "");
  --open_count_;
}

sp::Frame Server::Dispatch(ConnState& state, const sp::Frame& req) {
  const std::string& type = req.type;
  if (type == sp::kFrameOpen) {
    if (req.topic_id.empty()) return ErrorFrame(req.id, "open: missing topic_id", sp::kErrorRefused);
    auto store = state.Open(req.topic_id);
    // An id that names no topic is refused whenever it comes; a topic that
    // cannot be opened now (its folder or file unwritable, a full disk) may
    // open later.
    if (!store) return StoreError(req.id, store.error());
    sp::Frame reply = Reply(sp::kFrameOpened, req.id);
    reply.topic_id = req.topic_id;
    // A count that fails is reported as an empty topic: the open itself
    // worked, and the number is only informative.
    if (auto n = (*store)->Count(); n) reply.indexed = *n;
    return reply;
  }
  if (type == sp::kFramePing) return Reply(sp::kFramePong, "");
  if (type == sp::kFrameIndex) {
    Store* store = state.store();
    if (!store) return ErrorFrame(req.id, "index: no topic opened (call open first)", sp::kErrorNoTopic);
    if (!req.turn) return ErrorFrame(req.id, "index: missing turn", sp::kErrorRefused);
    int64_t next_turn = 0;
    if (auto st = store->IndexTurn(*req.turn, &next_turn); !st) {
      if (!errs::Is(st.error(), kTurnConflict)) return StoreError(req.id, st.error());
      sp::Frame conflict = ErrorFrame(req.id, st.error().Text(), sp::kErrorConflict);
      conflict.next_turn = next_turn;
      return conflict;
    }
    sp::Frame reply = Reply(sp::kFrameIndexed, req.id);
    reply.ok = true;
    return reply;
  }
  if (type == sp::kFrameSearch) {
    Store* store = state.store();
    if (!store) return ErrorFrame(req.id, "search: no topic opened (call open first)", sp::kErrorNoTopic);
    if (!req.query) return ErrorFrame(req.id, "search: missing query", sp::kErrorRefused);
    auto result = store->Search(*req.query);
    if (!result) return StoreError(req.id, result.error());
    sp::Frame reply = Reply(sp::kFrameSearchResult, req.id);
    reply.result = std::move(*result);
    return reply;
  }
  if (type == sp::kFrameTurns) {
    Store* store = state.store();
    if (!store) return ErrorFrame(req.id, "turns: no topic opened (call open first)", sp::kErrorNoTopic);
    if (req.session_id.empty()) return ErrorFrame(req.id, "turns: missing session_id", sp::kErrorRefused);
    auto held = store->TurnNumbers(req.session_id);
    if (!held) return StoreError(req.id, held.error());
    sp::Frame reply = Reply(sp::kFrameTurnsHeld, req.id);
    reply.session_id = req.session_id;
    reply.held = std::move(*held);
    return reply;
  }
  return ErrorFrame(req.id, "unknown message type: " + type, sp::kErrorRefused);
}

}  // namespace pelmo::mnemor
