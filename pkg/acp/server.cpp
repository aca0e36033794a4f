/*
 * Holds the sessions of one JSON-RPC connection and runs the server around them. Server installs
 * the method handlers on a Core, starts the timed work, and Serve then waits for the connection to
 * end and shuts everything down. Each Session guards its parts with separate locks, so a cancel or
 * a permission lookup need not wait for a running turn; the turn lock alone is held for a whole
 * turn. Closing follows a fixed order: mark the session closed, cancel its turns, wait for the
 * turn lock, then close agent and bundle. Core's session map is locked only for lookups and
 * changes, not while a session closes.
 */
#include "pkg/acp/server.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/acp/options.h"
#include "pkg/acp/session_methods.h"
#include "pkg/acp/dashboard_provider.h"
#include "pkg/acp/sessions.h"
#include "pkg/acp/timed.h"
#include "pkg/agent/agent.h"
#include "pkg/compose/bundle.h"
#include "pkg/config/config.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/llm/registry.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"

namespace pelmo::acp {

using json = nlohmann::json;
using jsonkit::StringMember;

// ---- Session ----

Session::Session(std::string id, std::string cwd) : id_(std::move(id)), cwd_(std::move(cwd)) {}
Session::~Session() = default;

// Gives a shared pointer of the caller's own, so the scheduler outlives a SetScheduler that
// happens meanwhile.
std::shared_ptr<scheduler::Scheduler> Session::scheduler() const {
  std::shared_lock lock(runtime_mu_);
  return scheduler_;
}

void Session::SetScheduler(std::shared_ptr<scheduler::Scheduler> sched) {
  std::unique_lock lock(runtime_mu_);
  scheduler_ = std::move(sched);
}

// Copies the whole set under one lock, so agent, bundle and store belong together. A turn works on
// its copy, which stays alive even if the runtime is replaced.
Runtime Session::RuntimeSnapshot() const {
  std::shared_lock lock(runtime_mu_);
  return runtime_;
}

// Closes nothing: the old runtime is handed back so that the caller can close it with
// CloseRuntime, outside the lock. An empty Runtime put in here makes later snapshots come without
// an agent.
Runtime Session::ReplaceRuntime(Runtime rt) {
  std::unique_lock lock(runtime_mu_);
  Runtime old = std::move(runtime_);
  runtime_ = std::move(rt);
  return old;
}

// Function and cause are set and cleared as a pair under one lock, so a cancel cannot mix one
// turn's function with another's cause. The fire pair below is a slot of its own, so neither
// overwrites the other.
void Session::SetPromptCancel(kit::CancelFunc fn, std::shared_ptr<agent::StopCauseCell> cause) {
  std::lock_guard lock(cancel_mu_);
  cancel_ = std::move(fn);
  cancel_cause_ = std::move(cause);
}
void Session::ClearPromptCancel() {
  std::lock_guard lock(cancel_mu_);
  cancel_ = nullptr;
  cancel_cause_ = nullptr;
}
void Session::SetFireCancel(kit::CancelFunc fn, std::shared_ptr<agent::StopCauseCell> cause) {
  std::lock_guard lock(cancel_mu_);
  fire_cancel_ = std::move(fn);
  fire_cause_ = std::move(cause);
}
void Session::ClearFireCancel() {
  std::lock_guard lock(cancel_mu_);
  fire_cancel_ = nullptr;
  fire_cause_ = nullptr;
}
void Session::CancelActiveTurns(agent::StopCause why) {
  kit::CancelFunc prompt, fire;
  std::shared_ptr<agent::StopCauseCell> prompt_cause, fire_cause;
  {
    // Only copies are taken under the lock; the calls follow outside it. A cancel function that
    // led back to ClearPromptCancel or ClearFireCancel would otherwise block on cancel_mu_.
    std::lock_guard lock(cancel_mu_);
    prompt = cancel_;
    fire = fire_cancel_;
    prompt_cause = cancel_cause_;
    fire_cause = fire_cause_;
  }
  // The cause first: the turn reads it as soon as its context ends.
  if (prompt_cause) prompt_cause->Set(why);
  if (fire_cause) fire_cause->Set(why);
  if (prompt) prompt();
  if (fire) fire();
}

std::string Session::PermMode() const {
  std::lock_guard lock(perm_mu_);
  return perm_mode_.empty() ? "default" : perm_mode_;
}
// Any change of mode, even to the same one, also drops what the user allowed for the session, so
// those questions are asked again.
void Session::SetPermMode(std::string mode) {
  std::lock_guard lock(perm_mu_);
  perm_mode_ = std::move(mode);
  perm_allow_session_.reset();
}
// The title must match exactly: an allowance for "bash" does not cover "bash ⚠ <rule>".
bool Session::PermAllowsTool(const std::string& title) const {
  std::lock_guard lock(perm_mu_);
  return perm_allow_session_ && perm_allow_session_->count(title) > 0;
}
void Session::PermGrantSessionAllow(const std::string& title) {
  std::lock_guard lock(perm_mu_);
  if (!perm_allow_session_) perm_allow_session_.emplace();
  perm_allow_session_->insert(title);
}
bool Session::Closed() const { return closed_.load(); }

// The lock is held while send runs, so a second caller returns only after the updates went out; a
// prompt relies on this to come after them. The flag is set first, so send is not tried again if
// it throws.
void Session::RunStartupOnce(const std::function<void()>& send) {
  std::lock_guard lock(startup_mu_);
  if (startup_done_) return;
  startup_done_ = true;
  send();
}

// Called by the turn's stream. The value says whether the client was shown the call, and a
// repeated id overwrites the earlier value.
void Session::NoteToolAnnounced(const std::string& tool_call_id, bool shown) {
  if (tool_call_id.empty()) return;
  {
    std::lock_guard lock(announce_mu_);
    announced_[tool_call_id] = shown;
  }
  announce_cv_.notify_all();
}

// Works in either order: a call noted before the wait is found at once by the predicate, a later
// one wakes it. No value means an empty id or that the limit passed; false means noted but not
// shown.
std::optional<bool> Session::WaitToolAnnounced(const std::string& tool_call_id, std::chrono::milliseconds limit) {
  if (tool_call_id.empty()) return std::nullopt;
  std::unique_lock lock(announce_mu_);
  if (!announce_cv_.wait_for(lock, limit, [&] { return announced_.count(tool_call_id) > 0; })) return std::nullopt;
  auto it = announced_.find(tool_call_id);
  bool shown = it->second;
  // Reading uses the note up, so a second wait for the same id needs a new announcement.
  announced_.erase(it);
  return shown;
}

void Session::ForgetToolAnnouncements() {
  std::lock_guard lock(announce_mu_);
  announced_.clear();
}

namespace {
// Saves fail once per save: a turn makes a few at most. More are dropped.
constexpr size_t kMaxTurnNotices = 16;
}  // namespace

void Session::BeginTurnNotices() {
  std::lock_guard lock(notices_mu_);
  streaming_ = true;
}

// False means no turn is streaming and the caller must send the notice itself. True means the
// session took charge of it, also when the queue already holds 16 and the text is dropped.
bool Session::QueueTurnNotice(const std::string& text) {
  std::lock_guard lock(notices_mu_);
  if (!streaming_) return false;
  if (notices_.size() < kMaxTurnNotices) notices_.push_back(text);
  return true;
}

// Emptying the queue and ending the hold happen under one lock, so a notice is either in the
// returned list or refused by QueueTurnNotice and sent directly; none is stranded between the two.
std::vector<std::string> Session::TakeTurnNotices(bool end) {
  std::lock_guard lock(notices_mu_);
  if (end) streaming_ = false;
  return std::exchange(notices_, {});
}

// The hook holds the session weakly, so it does not keep it alive, and has its own copy of the id,
// so a failure after the session is gone can still be told. It uses this Core directly, so Core
// must outlive it.
agent::SaveFailureHook Core::SaveFailureNoticeFor(const std::shared_ptr<Session>& s) {
  std::weak_ptr<Session> weak = s;
  return [this, weak, id = s->id()](const agent::SaveFailure& f) {
    const std::string text = agent::SaveFailureText(f);
    auto sess = weak.lock();
    if (sess && sess->QueueTurnNotice(text)) return;
    PushErrorNotice(id, text);
  };
}

// The agent closes first, with limit as its bound, while the bundle it was built over is still
// open. Either may be null, as in an empty Runtime.
void CloseRuntime(const Runtime& rt, std::chrono::milliseconds limit) {
  if (rt.agent) {
    auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), limit);
    rt.agent->Close(ctx);
    cancel();
  }
  if (rt.bundle) rt.bundle->Close();
}

// ---- Errors ----

jsonrpc::HandlerError UnknownSessionError(const std::string& session_id) {
  // The id is printed as a JSON string, so quotes and control characters in it arrive escaped: a"b
  // is shown as "a\"b".
  return jsonrpc::HandlerError{
      jsonrpc::RpcError{kUnknownSessionCode,
                        fmt::format("unknown session {} (call session/new or session/load first)",
                                    json(session_id).dump()),
                        ""},
      false};
}

jsonrpc::HandlerError InternalError(const errs::Error& err) {
  return jsonrpc::HandlerError{jsonrpc::RpcError{jsonrpc::kInternalError, err.Text(), ""}, false};
}

// Built once on first use, which the language makes thread-safe; the reference stays valid until
// the process exits.
const std::vector<ModeInfo>& AvailableModes() {
  static const std::vector<ModeInfo> modes = {
      {"primary", "Primary", "Full toolset; mutating/exec tools prompt for user permission per call"},
      {"primary-bypass", "Primary (bypass)",
       "Same toolset as Primary but skips per-tool permission popups. Catastrophic commands (rm -rf /, git push "
       "--force, DROP TABLE, etc.) still prompt — bypass only covers routine ops"},
      {"worker", "Worker", "Sub-agent tools, scoped for delegation"},
      {"plan", "Plan", "Read-only planning; no destructive tools"},
  };
  return modes;
}

// ---- Core ----

// Tasks the server starts on its own (delayed start-up updates); joined at
// shutdown, and woken early by it.
struct Core::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  kit::TaskGroup group{kit::TaskGroup::Options{.limit = 0, .name = "acp task", .starter = {}}};
};

namespace {

// Cuts white space at both ends; blank or empty input gives "dev". For " 1.2.3\n" b is 1 and e is
// 5, so 5 characters are kept.
std::string TrimmedVersion(const std::string& v) {
  size_t b = v.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "dev";
  size_t e = v.find_last_not_of(" \t\r\n");
  return v.substr(b, e - b + 1);
}

}  // namespace

Core::Core(platform::UniqueFd in, platform::UniqueFd out, std::shared_ptr<config::Config> cfg, std::string cwd,
           ServerOptions opts)
    : cfg_(std::move(cfg)),
      cwd_(std::move(cwd)),
      agent_version_(TrimmedVersion(opts.agent_version)),
      opts_(std::move(opts)),
      tasks_(std::make_unique<Tasks>()) {
  jsonrpc::ConnectionOptions co;
  co.max_line_bytes = opts_.max_line_bytes;
  // A prompt handler blocks for its whole turn, so requests need threads of their own; otherwise a
  // session/close could not be handled while a turn runs.
  co.requests = jsonrpc::RequestPolicy::kThreadPerRequest;
  conn_ = std::make_unique<jsonrpc::Connection>(std::move(in), std::move(out), co);
}

Core::~Core() {
  Shutdown();
  // The connection joins its handler threads here; they end because the
  // connection's context was cancelled and every session closed.
  conn_.reset();
}

void Core::Handle(const std::string& method, jsonrpc::RequestHandler handler) {
  conn_->router().Handle(method, std::move(handler));
}

void Core::HandleNotification(const std::string& method, jsonrpc::NotificationHandler handler) {
  conn_->router().HandleNotification(method, std::move(handler));
}

// The pointer keeps the session alive even if it is removed right after, so a caller that goes on
// to use it must also check Closed().
std::shared_ptr<Session> Core::FindSession(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Returns a copy, so callers can cancel or close sessions without holding mu_, which lookups from
// other threads need.
std::vector<std::shared_ptr<Session>> Core::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<std::string> Core::SessionIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

namespace {

// Ends one session for good: no new turn starts on it, the running one is
// cancelled and waited for, then its agent and bundle are closed.
void CloseSessionRecord(const std::shared_ptr<Session>& s, std::chrono::milliseconds limit) {
  if (!s) return;
  // Mark first, so a prompt waiting for the turn lock finds it closed.
  s->MarkClosed();
  s->CancelActiveTurns();
  // Waits for the running turn to let go of the lock. A prompt that gets it afterwards sees the
  // closed mark and gives up before starting a turn.
  std::lock_guard turn(s->turn_mu());
  CloseRuntime(s->ReplaceRuntime(Runtime{}), limit);
}

}  // namespace

// A session already stored under the same id is replaced and closed for good. open_seq_ grows with
// each call, so a session added later has the higher number.
void Core::AddSession(std::shared_ptr<Session> s) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu_);
    s->open_seq_ = ++next_seq_;
    auto& slot = sessions_[s->id()];
    old = std::move(slot);
    slot = std::move(s);
  }
  if (old) CloseSessionRecord(old, opts_.close_wait);
}

bool Core::CloseSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  // Done after mu_ is released: it waits for a turn to end, and other sessions must stay reachable
  // meanwhile. The id is already gone from the map, so a second close of it returns false.
  CloseSessionRecord(s, opts_.close_wait);
  return true;
}

void Core::CloseAllSessions(agent::StopCause why) {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the map in one step: from here on no request finds these sessions, and they
    // can be closed without the lock.
    all.swap(sessions_);
  }
  // Cancel every turn first so they wind down together.
  for (auto& [id, s] : all) {
    s->MarkClosed();
    s->CancelActiveTurns(why);
  }
  for (auto& [id, s] : all) CloseSessionRecord(s, opts_.close_wait);
}

// The SessionSpec every agent of the session is built with: its id, its permission
// gate and where a failed save is told.
compose::SessionSpec Core::SpecFor(const std::shared_ptr<Session>& s) {
  // The callbacks should not own the session: it owns its runtime and thereby the agent, and an
  // agent holding a strong pointer back would keep both alive for ever.
  compose::SessionSpec spec;
  spec.session_id = s->id();
  spec.permission_gate = PermissionGateFor(s);
  spec.on_save_failed = SaveFailureNoticeFor(s);
  spec.build = opts_.build;
  spec.build_bundle = opts_.build_bundle;
  // The session's own project's scheduler, never another folder's.
  spec.scheduler_get = [weak = std::weak_ptr<Session>(s)]() -> std::shared_ptr<scheduler::Scheduler> {
    auto held = weak.lock();
    return held ? held->scheduler() : nullptr;
  };
  return spec;
}

// Builds a complete new runtime but does not install it; the caller does that with ReplaceRuntime.
// Empty provider, model and mode fall back to the configuration, an empty cwd to the session's
// own.
errs::Result<Runtime> Core::BuildRuntime(const std::shared_ptr<Session>& s, const RuntimeSpec& rs) {
  compose::SessionSpec spec = SpecFor(s);
  spec.provider = rs.provider.empty() ? cfg_->agent.default_provider : rs.provider;
  spec.model = rs.model.empty() ? cfg_->agent.default_model : rs.model;
  // The agent knows three modes; bypass is the session's permission setting.
  spec.mode = rs.mode.empty() ? cfg_->agent.default_mode : rs.mode;
  spec.agent_id = rs.agent_id;
  spec.skip_session_load = rs.skip_session_load;
  spec.replaces = rs.replaces;
  auto built = compose::BuildSession(cfg_, rs.cwd.empty() ? s->cwd() : rs.cwd, std::move(spec));
  if (!built) return errs::Fail(built.error());
  Runtime rt;
  rt.llm_reg = std::move(built->llm_reg);
  rt.bundle = std::move(built->bundle);
  rt.agent = std::move(built->agent);
  // Read through rt.bundle because built->bundle was moved from two lines above.
  rt.store = rt.bundle->sessions;
  rt.notes = std::move(built->notes);
  return rt;
}

// Builds another agent on the registry and bundle that base already has. Unlike BuildRuntime it
// passes provider, model and mode on as given, without falling back to the configuration here.
errs::Result<compose::Session> Core::BuildAgentOver(const std::shared_ptr<Session>& s, const Runtime& base,
                                                    const std::string& provider, const std::string& model,
                                                    const std::string& mode, const std::string& agent_session_id,
                                                    bool skip_load) {
  const compose::Session over{base.llm_reg, base.bundle, nullptr, {}};
  compose::SessionSpec spec = SpecFor(s);
  // Points at a local, so it is valid only until this function returns.
  spec.over = &over;
  // Replaces the id that SpecFor set. The permission gate and the failed-save notices stay bound
  // to the client's session s.
  spec.session_id = agent_session_id;
  spec.provider = provider;
  spec.model = model;
  spec.mode = mode;
  spec.skip_session_load = skip_load;
  spec.replaces = base.agent;
  return compose::BuildSession(cfg_, s->cwd(), std::move(spec));
}

// False means the task will not run, because the shutdown has begun or no thread could be had.
// session/new can ignore that: the first prompt sends the start-up updates as well.
bool Core::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_->mu);
    if (tasks_->stopping) return false;
  }
  // A task that finds no thread is left undone, as one started after the
  // shutdown is; the group joins the finished ones as it goes.
  return tasks_->group.Start(std::move(fn)).has_value();
}

void Core::Shutdown(agent::StopCause why) {
  {
    std::lock_guard lock(tasks_->mu);
    // The first call does the work and later ones return at once. The destructor calls this again
    // after Serve already has.
    if (tasks_->stopping) return;
    tasks_->stopping = true;
  }
  tasks_->cv.notify_all();
  // No fire or wake-up starts from here on.
  if (timed) timed->Stop();
  if (dashboard_hooks) dashboard_hooks->Retire();
  // The turns get their cause before the connection closes; closing it cancels the handlers'
  // context, and a turn ended that way would have no cause to read.
  for (const auto& s : Sessions()) s->CancelActiveTurns(why);
  // Ends waiting permission requests and cancels the handlers' context.
  conn_->Close();
  CloseAllSessions(why);
  tasks_->group.Cancel();
  // The tasks use this Core by reference, so they must be finished before it can be destroyed.
  tasks_->group.Wait();
  agent::Agent::WaitTurnThreads(opts_.close_wait);
}

// ---- initialize, authenticate, session/new, session/close ----


void InstallSessionMethods(Core& core) {
  // The request's parameters are not read, so every client gets the same answer.
  core.Handle("initialize", [&core](const kit::Context&, const json&, json& result) -> std::optional<jsonrpc::HandlerError> {
    json widget = {{"protocol", kWidgetProtocol}, {"notificationMethod", kWidgetMethod}};
    result = {
        {"protocolVersion", kProtocolVersion},
        {"agentInfo", {{"name", "pelmo"}, {"version", core.agent_version()}}},
        {"agentCapabilities",
         {{"loadSession", true},
          {"promptCapabilities", {{"image", true}, {"audio", false}, {"embeddedContext", false}}},
          {"sessionCapabilities", {{"list", json::object()}, {"close", json::object()}}},
          {"_meta", {{kMetaKey, {{"widget", widget}}}}}}},
        {"authMethods", json::array()},
    };
    return std::nullopt;
  });

  core.Handle("authenticate", [](const kit::Context&, const json&, json& result) -> std::optional<jsonrpc::HandlerError> {
    // No authentication methods are announced; any request succeeds.
    result = {{"ok", true}};
    return std::nullopt;
  });

  core.Handle("session/new", [&core](const kit::Context& ctx, const json& params,
                                     json& result) -> std::optional<jsonrpc::HandlerError> {
    // Malformed parameters are not fatal: whatever is usable is used.
    std::string cwd = StringMember(params, "cwd");
    if (cwd.empty()) {
      cwd = core.cwd();
    } else if (auto bad = CheckSessionCwd(cwd); !bad) {
      return jsonrpc::HandlerError{jsonrpc::RpcError{jsonrpc::kInvalidParams, bad.error().Text(), ""}, false};
    }
    std::string agent_id = StringMember(params, "agentId");
    // A top-level agentId wins; the one under _meta is looked up only when that is missing or
    // empty.
    if (agent_id.empty() && params.is_object() && params.contains("_meta")) {
      agent_id = StringMember(params["_meta"].is_object() ? params["_meta"].value(kMetaKey, json()) : json(), "agentId");
    }

    auto s = std::make_shared<Session>(log::NewTraceID(), cwd);
    std::string mode = core.config().agent.default_mode.empty() ? "primary" : core.config().agent.default_mode;
    // Bypass is kept as the session's permission mode, apart from the mode the agent is built
    // with.
    if (mode == "primary-bypass") s->SetPermMode("bypass");
    RuntimeSpec spec;
    spec.cwd = cwd;
    spec.mode = mode;
    spec.agent_id = agent_id;
    // The id was created just now, so there is no saved conversation to load.
    spec.skip_session_load = true;
    auto rt = core.BuildRuntime(s, spec);
    if (!rt) {
      log::Warn(ctx, "acp.session.new_failed", "err", rt.error().Text());
      return InternalError(rt.error());
    }
    std::shared_ptr<session::Store> store = rt->store;
    s->ReplaceRuntime(std::move(*rt));
    if (store) {
      // A failed registration is only logged; the session is still opened and answered.
      if (auto st = store->Register(cwd, s->id()); !st) {
        log::Warn(ctx, "acp.session.register_failed", "session_id", s->id(), "err", st.error().Text());
      }
    }
    if (core.timed) core.timed->Attach(s);
    // From here on other requests can find the session, so its runtime and timed work are set up
    // before.
    core.AddSession(s);

    result = {{"sessionId", s->id()}, {"modes", ModesState(mode)}};
    if (core.decorate_new_session) core.decorate_new_session(s, result);
    if (core.after_new_session) {
      auto delay = core.options().startup_updates_delay;
      std::weak_ptr<Session> weak = s;
      // The client learns the id from the reply, which goes out after this handler returns, so the
      // updates wait in a task. The weak pointer lets a session closed meanwhile be freed, and
      // RunStartupOnce does nothing if a prompt was faster.
      core.Go([&core, weak, delay] {
        std::this_thread::sleep_for(delay);
        auto s = weak.lock();
        if (s && !s->Closed()) s->RunStartupOnce([&] { core.after_new_session(s); });
      });
    }
    return std::nullopt;
  });

  core.Handle("session/close", [&core](const kit::Context&, const json& params,
                                       json& result) -> std::optional<jsonrpc::HandlerError> {
    std::string id = StringMember(params, "sessionId");
    // Returns only after the running turn was cancelled and has ended, so the client's answer
    // means the session is really closed.
    if (!core.CloseSession(id)) return UnknownSessionError(id);
    result = json::object();
    return std::nullopt;
  });
}

// ---- Server ----

Server::~Server() { core_.reset(); }

namespace {

// A positive value from the options wins, then a positive duration in the environment variable,
// then the fallback. With wakeup_debounce at 0 and its variable unset, empty or unreadable, the
// result is 3 seconds.
template <typename D>
D FromEnv(D given, const char* name, D fallback) {
  if (given.count() > 0) return given;
  if (const char* env = std::getenv(name); env != nullptr && *env != '\0') {
    if (auto d = scheduler::ParseDuration(env); d && d->count() > 0) return std::chrono::duration_cast<D>(*d);
  }
  return fallback;
}

TimedOptions TimedOptionsFor(const Core& core) {
  const ServerOptions& o = core.options();
  TimedOptions t;
  t.state_dir = compose::ProjectDir(core.config(), core.cwd());
  t.cwd = core.cwd();
  t.tasks_path = o.scheduled_tasks_path;
  t.tick = FromEnv<scheduler::Duration>(o.scheduler_tick, "PELMO_SCHEDULER_TICK", scheduler::Duration::zero());
  t.park_after = o.scheduler_park_after;
  t.wakeup_debounce = FromEnv<std::chrono::milliseconds>(o.wakeup_debounce, "PELMO_BG_WAKEUP_DEBOUNCE",
                                                         std::chrono::seconds(3));
  t.bg_poll_interval = FromEnv<std::chrono::milliseconds>(o.bg_poll_interval, "PELMO_BG_POLL_INTERVAL",
                                                          std::chrono::seconds(10));
  return t;
}

}  // namespace

Server::Server(platform::UniqueFd in, platform::UniqueFd out, std::shared_ptr<config::Config> cfg, std::string cwd,
               ServerOptions opts)
    : core_(std::make_unique<Core>(std::move(in), std::move(out), std::move(cfg), std::move(cwd), std::move(opts))) {
  // The handlers are installed before Serve starts the connection, so the first request already
  // finds its method.
  InstallSessionMethods(*core_);
  InstallPromptMethods(*core_);
  InstallSessionExtras(*core_);
  core_->timed = std::make_shared<TimedWork>(*core_, TimedOptionsFor(*core_));
  core_->timed->Start();
  core_->dashboard_hooks = InstallDashboard(*core_);
}

namespace {
// How long handlers may go on after the client closed its input.
constexpr std::chrono::seconds kInputEndDrain{5};
}  // namespace

// Blocks until the input ends, the connection fails or ctx is done, and returns the connection's
// own status, whatever the shutdown does.
errs::Status Server::Serve(const kit::Context& ctx) {
  core_->conn().Start();
  auto st = core_->conn().Wait(ctx);
  // Turns still running are told why they stop: the editor went away, or
  // this process is being stopped.
  agent::StopCause why = agent::StopCause::kShutdown;
  // A good status with ctx still running means the client closed its input; every other ending
  // keeps kShutdown and skips the drain.
  if (st && !ctx.Done()) {
    why = agent::StopCause::kDisconnect;
    // The editor closed its side: what it sent last (a cancel, a final
    // notification) is still handled, within a bound, before sessions close.
    auto [drain_ctx, cancel] = kit::WithTimeout(ctx, kInputEndDrain);
    // The bound hangs on ctx, so stopping the process also cuts the five seconds short.
    core_->conn().Drain(drain_ctx);
    cancel();
  }
  core_->Shutdown(why);
  // The dashboard is the process's; this front end is its last user.
  (void)dashboard::Global().Stop();
  return st;
}

void Server::BroadcastError(const std::string& message) { core_->BroadcastError(message); }

Core& Server::core() { return *core_; }

}  // namespace pelmo::acp
