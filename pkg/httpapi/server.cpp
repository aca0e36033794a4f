#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/agent/stop_cause.h"
#include "pkg/config/config.h"
#include "pkg/config/secret_values.h"
#include "pkg/httpapi/access.h"
#include "pkg/httpapi/events.h"
#include "pkg/httpapi/httpapi.h"
#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/netkit/server.h"
#include "pkg/platform/dirs.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::httpapi {

namespace fs = std::filesystem;
using netkit::Request;
using netkit::Response;
using netkit::ResponseWriter;

namespace {

// The request's header may take this long; a run then streams for as long
// as its turn lasts.
constexpr std::chrono::seconds kHeaderTimeout{10};
// Each run holds a connection's thread and its own session's services: at
// most this many connections, fewer when the open-file limit is low.
constexpr int64_t kMaxConnections = 256;
// How long a finished run's agent may take to hand its turn to the history
// daemon before its session is let go.
constexpr std::chrono::seconds kAgentCloseLimit{5};

// The body of a run request. Members are matched as Go's decoder matches
// them (exactly, else ignoring case); others are ignored.
struct RunRequest {
  std::string prompt, model, provider, mode;
};

errs::Result<RunRequest> DecodeRun(std::string_view body) {
  auto parsed = jsonkit::Parse<nlohmann::json>(body);
  if (!parsed) return errs::Fail(parsed.error());
  RunRequest r;
  jsonkit::Reader<nlohmann::json> reader(*parsed);
  if (!parsed->is_null()) {
    reader.Each([&](const std::string& key, jsonkit::Reader<nlohmann::json>& field) {
      for (auto [name, out] : {std::pair{"prompt", &r.prompt}, std::pair{"model", &r.model},
                               std::pair{"provider", &r.provider}, std::pair{"mode", &r.mode}}) {
        if (jsonkit::GoKeyIs(key, name)) field.Get(*out);
      }
    });
  }
  if (reader.error()) return errs::Fail(reader.error()->Text());
  return r;
}

// A JSON answer: the value, compact and escaped like the event stream, and
// a line break.
template <typename J>
Response JSONAnswer(int status, const J& value) {
  return Response::Json(status, jsonkit::GoHTMLEscape(jsonkit::Dump(value)) + "\n");
}

// The answer to a session that could not be built: the services (500) or
// the agent (400).
Response BuildFailure(const errs::Error& err) {
  constexpr std::string_view kBundle = "build default bundle: ", kAgent = "build agent: ";
  const std::string text = err.Text();
  if (text.starts_with(kAgent)) return Response::Error(400, "agent: " + text.substr(kAgent.size()));
  if (text.starts_with(kBundle)) return Response::Error(500, "config: " + text.substr(kBundle.size()));
  return Response::Error(500, "config: " + text);
}

// Lets go of a finished run's session: the agent first (its turn may still
// be on its way to the history daemon), then the services it ran on (MCP
// servers, terminal sessions, the daemon connection), so that runs never
// accumulate programs.
void CloseSession(compose::Session s) {
  if (s.agent) {
    auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), kAgentCloseLimit);
    s.agent->Close(ctx);
    cancel();
    s.agent.reset();
  }
  if (s.bundle) s.bundle->Close();
}

}  // namespace

struct Server::Impl {
  Options opts;
  std::string address;
  int port = 0;
  Bound bound;
  std::string token;
  std::string token_file;  // generated tokens only

  // Every run's turn context is cancelled through this one at Stop.
  kit::Context runs_ctx;
  kit::CancelFunc cancel_runs;
  std::atomic<size_t> running{0};

  std::mutex stop_mu;
  bool stopped = false;

  // Lets go of finished runs' sessions off the request threads, so a
  // response ends when its turn does. Bounded by the connection cap: one
  // close per finished run.
  kit::TaskGroup closers{kit::TaskGroup::Options{.limit = 0, .name = "serve session close", .starter = {}}};
  // Last: destroyed first, so no handler still runs when the rest goes.
  std::unique_ptr<netkit::HttpServer> http;

  // Checked on every request's head, before its body is read (and before
  // routing, so unknown paths tell a stranger nothing either).
  std::optional<Response> Refusal(const Request& req) const {
    if (Authorized(req.headers.Get("Authorization"), token)) return std::nullopt;
    Response r = Response::Error(401, "unauthorized: send the serve token as \"Authorization: Bearer <token>\"");
    r.headers.Set("WWW-Authenticate", "Bearer");
    return r;
  }

  Response Health(const Request&) const {
    // A sorted map: members in alphabetical order.
    nlohmann::json body{{"default_model", opts.cfg->agent.default_model},
                        {"default_provider", opts.cfg->agent.default_provider},
                        {"status", "ok"}};
    return JSONAnswer(200, body);
  }

  Response Models(const Request&) const {
    nlohmann::ordered_json models = nullptr;
    for (const auto& m : opts.cfg->VisibleModels()) {
      models.push_back(nlohmann::ordered_json{{"provider", m.provider}, {"type", m.type}, {"name", m.name}});
    }
    return JSONAnswer(200, nlohmann::ordered_json{{"models", std::move(models)}});
  }

  void Run(const Request& req, ResponseWriter& w) {
    // A browser sends a cross-site POST without asking first only as a form
    // or text/plain; JSON needs a preflight, which we never answer.
    if (!IsJSONContentType(req.headers.Get("Content-Type"))) {
      (void)w.Respond(Response::Error(415, "unsupported media type: Content-Type must be application/json"));
      return;
    }
    auto body = DecodeRun(req.body);
    if (!body) {
      (void)w.Respond(Response::Error(400, "invalid JSON: " + body.error().Text()));
      return;
    }
    if (textutil::TrimSpace(body->prompt).empty()) {
      (void)w.Respond(Response::Error(400, "prompt required"));
      return;
    }

    // The turn ends when the client goes away (the request's context) and
    // when the server stops. Each says so before it cancels, so that the
    // turn's closing notice names it rather than the user.
    auto cause = std::make_shared<agent::StopCauseCell>();
    auto [run_ctx, cancel] = kit::WithCancel(agent::WithStopCause(kit::Context::Background(), cause));
    auto on_gone = req.context.OnDone([cause, cancel = cancel] {
      cause->Set(agent::StopCause::kDisconnect);
      cancel();
    });
    auto on_stop = runs_ctx.OnDone([cause, cancel = cancel] {
      cause->Set(agent::StopCause::kShutdown);
      cancel();
    });
    if (runs_ctx.Done()) {
      cancel();
      (void)w.Respond(Response::Error(503, "server shutting down"));
      return;
    }
    auto [ctx, trace] = log::EnsureTrace(run_ctx);

    compose::SessionSpec spec;
    spec.provider = body->provider;
    spec.model = body->model;
    spec.mode = body->mode;
    spec.keep_session_file = false;  // stateless: nothing is saved
    spec.single_turn = true;         // and there is no next turn to prepare for
    spec.build = opts.build;
    spec.build_bundle = opts.build_bundle;
    auto built = compose::BuildSession(opts.cfg, opts.cwd, std::move(spec));
    if (!built) {
      log::Warn(ctx, "httpapi.run.build_failed", "err", built.error());
      (void)w.Respond(BuildFailure(built.error()));
      cancel();
      return;
    }
    compose::Session session = std::move(*built);
    const Display display{session.agent->ShowTools(), session.agent->ShowThink()};

    running.fetch_add(1);
    Stream(ctx, *session.agent, body->prompt, display, w);
    running.fetch_sub(1);
    cancel();

    auto closing = closers.Start([s = session]() mutable { CloseSession(std::move(s)); });
    if (!closing) CloseSession(std::move(session));
  }

  // Streams one turn: one event per agent event the run shows, until the
  // turn's channel closes. A client that went away gets nothing more, but
  // the channel is still drained so the turn can end.
  static void Stream(const kit::Context& ctx, agent::Agent& a, const std::string& prompt, Display display,
                     ResponseWriter& w) {
    const netkit::Headers headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    if (!w.Start(200, headers)) return;  // the client is gone already
    bool writing = true;
    auto ch = a.Run(ctx, agent::Input{prompt});
    if (!ch) {
      agent::Event err;
      err.type = agent::EventType::kError;
      err.err = ch.error();
      (void)w.Write(Wire(*FrameOf(err, display)));
      return;
    }
    for (;;) {
      auto got = (*ch)->Recv(kit::Context::Background());
      if (!got.ok()) break;
      if (!writing) continue;
      if (auto frame = FrameOf(*got.value, display)) writing = static_cast<bool>(w.Write(Wire(*frame)));
    }
  }

  void Stop(std::chrono::milliseconds wait) {
    {
      std::lock_guard<std::mutex> lock(stop_mu);
      if (stopped) return;
      stopped = true;
    }
    // Cancelled first, so the wait below is for streams to write their
    // turns' last events, not for turns that may run for hours.
    cancel_runs();
    if (http) {
      auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), wait);
      (void)http->Shutdown(ctx);
      cancel();
    }
    closers.Wait();
    if (!token_file.empty()) {
      std::error_code ec;
      fs::remove(token_file, ec);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) impl_->Stop(std::chrono::milliseconds(0));
}

const std::string& Server::address() const { return impl_->address; }
int Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }
const std::string& Server::token_file() const { return impl_->token_file; }
size_t Server::RunningTurns() const { return impl_->running.load(); }
void Server::Stop(std::chrono::milliseconds wait) { impl_->Stop(wait); }

errs::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  if (!opts.cfg) return errs::Fail("httpapi: no configuration");
  const std::string addr = opts.addr.empty() ? std::string(kDefaultAddr) : opts.addr;
  const std::string chosen(textutil::TrimSpace(opts.cfg->serve.token));
  // Anyone who can reach the port runs tools here: off loopback only with a
  // token the user chose (and so handed out on purpose).
  if (chosen.empty() && !IsLoopbackAddress(addr)) {
    return errs::Fail(fmt::format(
        "httpapi: listen {}: refusing an address off loopback without a token: set serve.token in your own "
        "config.toml",
        addr));
  }
  auto listener = netkit::Listener::Bind(addr, /*allow_non_loopback=*/!chosen.empty());
  if (!listener) return errs::Fail(errs::Error::Wrap(fmt::format("httpapi: listen {}", addr), listener.error()));

  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->address = listener->address();
  impl->port = listener->port();
  const std::string& a = impl->address;
  impl->bound.host = a.front() == '[' ? a.substr(1, a.find(']') - 1) : a.substr(0, a.rfind(':'));
  impl->bound.port = impl->port;
  std::tie(impl->runs_ctx, impl->cancel_runs) = kit::WithCancel(kit::Context::Background());

  if (!chosen.empty()) {
    impl->token = chosen;
  } else {
    auto token = NewToken();
    if (!token) return errs::Fail(errs::Error::Wrap("httpapi: token", token.error()));
    impl->token = std::move(*token);
    const std::string dir = impl->opts.state_dir.empty() ? platform::UserConfigDir() : impl->opts.state_dir;
    auto file = WriteTokenFile(dir, impl->port, impl->token);
    if (!file) return errs::Fail(errs::Error::Wrap("httpapi: token", file.error()));
    impl->token_file = std::move(*file);
  }
  // A run's tools may come across the token (its file, a process's
  // environment): it reaches the model masked.
  config::ProcessSecretValues()->Add(impl->token);

  Impl* self = impl.get();
  netkit::Router router;
  router.Handle("GET", "/v1/health", [self](const Request& req) { return self->Health(req); });
  router.Handle("GET", "/v1/models", [self](const Request& req) { return self->Models(req); });
  router.Handle("POST", "/v1/agent/run", [self](const Request& req, ResponseWriter& w) { self->Run(req, w); });

  netkit::ServerOptions so;
  so.header_timeout = kHeaderTimeout;
  so.max_connections = std::min(kMaxConnections, netkit::DefaultConnectionCap());
  so.allow_non_loopback = !chosen.empty();
  so.host_allowed = [bound = impl->bound](std::string_view host) { return HostMatches(host, bound); };
  so.log = [](std::string_view msg) { log::Warn(kit::Context::Background(), "httpapi.server", "msg", msg); };
  impl->http = std::make_unique<netkit::HttpServer>(
      std::move(router), netkit::Admission::By([self](const Request& head) { return self->Refusal(head); }),
      std::move(so));
  if (auto port = impl->http->Listen(std::move(*listener)); !port) {
    return errs::Fail(errs::Error::Wrap(fmt::format("httpapi: listen {}", addr), port.error()));
  }
  if (auto st = impl->http->Start(); !st) {
    return errs::Fail(errs::Error::Wrap(fmt::format("httpapi: listen {}", addr), st.error()));
  }
  log::Info(kit::Context::Background(), "httpapi.start", "addr", impl->address);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

errs::Status Run(const kit::Context& ctx, Options opts, std::FILE* announce) {
  const auto wait = opts.shutdown_wait;
  auto server = Server::Start(std::move(opts));
  if (!server) return errs::Fail(server.error());
  if (announce != nullptr) {
    const Server& s = **server;
    fmt::print(announce, "listening on http://{}\n", s.address());
    if (s.token_file().empty()) {
      fmt::print(announce, "token: serve.token of your config.toml\n");
    } else {
      fmt::print(announce, "token: {}\ntoken file: {}\n", s.token(), s.token_file());
    }
    fmt::print(announce, "send it as \"Authorization: Bearer <token>\"\n");
    std::fflush(announce);
  }
  ctx.Wait();
  (*server)->Stop(wait);
  return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
}

errs::Status RunCommand(const kit::Context& ctx, const config::Config& cfg, const std::string& cwd,
                        const std::string& addr) {
  Options o;
  o.cfg = std::make_shared<config::Config>(cfg);
  o.cwd = cwd;
  o.addr = addr;
  auto st = Run(ctx, std::move(o), stdout);
  // No turn's thread may outlive main.
  agent::Agent::WaitTurnThreads(std::chrono::seconds(10));
  return st;
}

}  // namespace pelmo::httpapi
