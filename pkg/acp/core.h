// The ACP server's internals, shared by the files of this package: the
// session records with their locks, the method table, the runtime builder
// (provider registry, bundle, agent, permission gate) and the senders of
// session updates. Every method handler is a function registered on Core
// before Serve starts (see Install* below and in the package's other files).
//
// Lock order, outermost first: a session's turn lock, then its runtime,
// cancel and permission locks (each held briefly). Core's session-map lock is
// never held while waiting for a turn lock or while writing to the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/acp/server.h"
#include "pkg/agent/options.h"
#include "pkg/agent/stop_cause.h"
#include "pkg/errs/errs.h"
#include "pkg/jsonrpc/connection.h"
#include "pkg/jsonrpc/router.h"
#include "pkg/kit/context.h"

namespace pelmo::agent {
class Agent;
struct Event;
}  // namespace pelmo::agent
namespace pelmo::session {
class Store;
}
namespace pelmo::llm {
class Registry;
}
namespace pelmo::scheduler {
class Scheduler;
}

namespace pelmo::acp {

class TimedWork;
class DashboardHooks;

inline constexpr int kProtocolVersion = 1;
// The JSON-RPC error code of a request that names a session this server does
// not have.
inline constexpr int kUnknownSessionCode = -32002;
// Our key under "_meta" in protocol records, and the widget notification
// method derived from it.
inline constexpr char kMetaKey[] = "pelmo";
inline constexpr char kWidgetMethod[] = "_pelmo/widget";
inline constexpr char kWidgetProtocol[] = "pelmo.widget/v1";

// The four modes offered to clients, in order: {id, name, description}.
struct ModeInfo {
  const char* id;
  const char* name;
  const char* description;
};
const std::vector<ModeInfo>& AvailableModes();

// What one session runs on: its agent and the bundle the agent was built
// from. The session owns both.
struct Runtime {
  std::shared_ptr<const llm::Registry> llm_reg;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<compose::DefaultBundle> bundle;
  std::shared_ptr<session::Store> store;  // the bundle's session store
  // What building it had to tell the user (compose::Session::notes); sent
  // once the session is open, then cleared.
  std::vector<std::string> notes;
};

// One ACP session. Safe for concurrent use.
class Session {
 public:
  Session(std::string id, std::string cwd);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  const std::string& cwd() const { return cwd_; }

  // The current runtime (agent, bundle, store), under the runtime lock.
  Runtime RuntimeSnapshot() const;
  // Installs a runtime and gives back the one it replaced, for the caller to
  // close (CloseRuntime) once no turn uses it: the caller holds the turn lock.
  Runtime ReplaceRuntime(Runtime rt);

  // The scheduler of the session's project (TimedWork::Attach): the timed
  // prompts of its folder, in its folder's own tasks file, which its tools,
  // its /schedule commands and its wake-ups act on; null without one.
  std::shared_ptr<scheduler::Scheduler> scheduler() const;
  void SetScheduler(std::shared_ptr<scheduler::Scheduler> sched);

  // Held for a whole prompt turn, scheduled fire or session-changing
  // command, so these never overlap on one session.
  std::mutex& turn_mu() { return turn_mu_; }

  // cause (may be null) is the cell of the turn's context: CancelActiveTurns
  // writes why it cancels into it first.
  void SetPromptCancel(kit::CancelFunc fn, std::shared_ptr<agent::StopCauseCell> cause = nullptr);
  void ClearPromptCancel();
  void SetFireCancel(kit::CancelFunc fn, std::shared_ptr<agent::StopCauseCell> cause = nullptr);
  void ClearFireCancel();
  // Cancels the running prompt turn and scheduled fire, when any, saying
  // why (the user's request unless told otherwise).
  void CancelActiveTurns(agent::StopCause why = agent::StopCause::kUser);

  // Permission state: "default" (ask for ordinary tools) or "bypass".
  std::string PermMode() const;
  // Stores the mode and forgets every tool allowed for the session.
  void SetPermMode(std::string mode);
  bool PermAllowsTool(const std::string& title) const;
  void PermGrantSessionAllow(const std::string& title);

  // Tool calls of the running turn that the client has been told about
  // (shown) or that were deliberately not shown. The turn's stream notes
  // each call as it announces it; the permission gate, which runs on the
  // turn's own thread, waits for that note so its updates never overtake
  // the call's announcement. WaitToolAnnounced gives nullopt when the call
  // was not noted within limit, else whether it was shown, and forgets it.
  void NoteToolAnnounced(const std::string& tool_call_id, bool shown);
  std::optional<bool> WaitToolAnnounced(const std::string& tool_call_id, std::chrono::milliseconds limit);
  void ForgetToolAnnouncements();

  // Notices of failed saves. While a prompt turn streams they wait for its
  // streamer (between BeginTurnNotices and TakeTurnNotices(true)), so that
  // they never overtake the answer it still buffers; otherwise they go at
  // once. QueueTurnNotice gives false when no turn streams (send it now).
  void BeginTurnNotices();
  bool QueueTurnNotice(const std::string& text);
  // The queued notices; end: the stream is over, later ones go at once.
  std::vector<std::string> TakeTurnNotices(bool end);

  // Runs send (the start-up updates) once per session: on the delayed task
  // after session/new or session/load, or earlier when the first prompt
  // comes sooner, so they never follow that prompt's own updates. A caller
  // that finds it running waits until it has finished.
  void RunStartupOnce(const std::function<void()>& send);

  // The order in which sessions were entered (Core::AddSession): lower is
  // older. Read it from a session taken out of Core's table.
  uint64_t open_seq() const { return open_seq_; }

  // True once the session was closed; a closed session takes no more turns.
  bool Closed() const;
  // Marks the session closed (Core::CloseSession does the rest).
  void MarkClosed() { closed_.store(true); }

 private:
  friend class Core;
  const std::string id_;
  const std::string cwd_;

  mutable std::shared_mutex runtime_mu_;
  Runtime runtime_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;  // guarded by runtime_mu_

  std::mutex turn_mu_;

  std::mutex cancel_mu_;
  kit::CancelFunc cancel_;
  kit::CancelFunc fire_cancel_;
  std::shared_ptr<agent::StopCauseCell> cancel_cause_;
  std::shared_ptr<agent::StopCauseCell> fire_cause_;

  mutable std::mutex perm_mu_;
  std::string perm_mode_;
  std::optional<std::set<std::string>> perm_allow_session_;

  std::mutex announce_mu_;
  std::condition_variable announce_cv_;
  std::map<std::string, bool> announced_;

  std::mutex notices_mu_;
  bool streaming_ = false;
  std::vector<std::string> notices_;  // bounded by kMaxTurnNotices

  uint64_t open_seq_ = 0;  // set under Core's table lock before others see it
  std::atomic<bool> closed_{false};
  std::mutex startup_mu_;
  bool startup_done_ = false;
};

// Closes a runtime's agent, then its bundle (child processes, connections).
void CloseRuntime(const Runtime& rt, std::chrono::milliseconds limit);

// What a session is built with.
struct RuntimeSpec {
  std::string cwd;
  std::string provider;  // empty: agent.default_provider
  std::string model;     // empty: agent.default_model
  std::string mode;      // empty: agent.default_mode
  std::string agent_id;
  bool skip_session_load = true;  // false: resume the session's saved history
  // The agent the new runtime's takes the place of (compose::SessionSpec::replaces).
  std::shared_ptr<agent::Agent> replaces;
};

// A request handler's failure that names a missing session, with our code.
jsonrpc::HandlerError UnknownSessionError(const std::string& session_id);
// A request handler's failure with -32603 and the error's text. The
// connection stays open.
jsonrpc::HandlerError InternalError(const errs::Error& err);

class Core {
 public:
  Core(platform::UniqueFd in, platform::UniqueFd out, std::shared_ptr<config::Config> cfg, std::string cwd,
       ServerOptions opts);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  jsonrpc::Connection& conn() { return *conn_; }
  const config::Config& config() const { return *cfg_; }
  const std::shared_ptr<config::Config>& shared_config() const { return cfg_; }
  const std::string& cwd() const { return cwd_; }
  const std::string& agent_version() const { return agent_version_; }
  const ServerOptions& options() const { return opts_; }

  // ---- The method table (register before Serve) ----
  void Handle(const std::string& method, jsonrpc::RequestHandler handler);
  void HandleNotification(const std::string& method, jsonrpc::NotificationHandler handler);

  // ---- Sessions ----
  std::shared_ptr<Session> FindSession(const std::string& id) const;
  std::vector<std::shared_ptr<Session>> Sessions() const;
  std::vector<std::string> SessionIDs() const;
  // Enters a session; one already there under the same id is closed.
  void AddSession(std::shared_ptr<Session> s);
  // Removes and closes a session: cancels its turns, waits for the turn lock
  // and closes its runtime. False when there was none.
  bool CloseSession(const std::string& id);
  void CloseAllSessions(agent::StopCause why = agent::StopCause::kShutdown);

  // Builds a whole runtime for the session: provider registry, bundle and
  // agent with the session's permission gate, through the session entry.
  // Errors: "build default bundle: ...", "build agent: ..." (nothing is left
  // running on failure).
  errs::Result<Runtime> BuildRuntime(const std::shared_ptr<Session>& s, const RuntimeSpec& spec);
  // A new agent over the registry and bundle of an existing runtime (a mode
  // switch, a fork, a model change), working on the saved session
  // agent_session_id (skip_load: starting empty instead of resuming it), in
  // place of the runtime's agent (compose::SessionSpec::replaces). Gives the
  // agent with what the user must be told. Error: the agent's.
  errs::Result<compose::Session> BuildAgentOver(const std::shared_ptr<Session>& s, const Runtime& base,
                                                const std::string& provider, const std::string& model,
                                                const std::string& mode, const std::string& agent_session_id,
                                                bool skip_load);
  // What every agent of the session is built with (id, gate, save notices,
  // how the bundle is built).
  compose::SessionSpec SpecFor(const std::shared_ptr<Session>& s);
  // The gate every agent of the session gets; it holds the session weakly.
  agent::PermissionGate PermissionGateFor(const std::shared_ptr<Session>& s);
  // Where every agent of the session reports a failed save: an error notice
  // to the client. It holds the session weakly.
  agent::SaveFailureHook SaveFailureNoticeFor(const std::shared_ptr<Session>& s);

  // ---- Updates (errors of sending are ignored: the update is lost) ----
  // Sends {"sessionId", "update"} as "session/update".
  void SendUpdate(const std::string& session_id, const nlohmann::json& update);
  // An error notice, shown as an agent message; nothing for an empty id.
  void PushErrorNotice(const std::string& session_id, const std::string& message);
  void BroadcastError(const std::string& message);
  // The updates of one agent event, unbuffered (scheduled fires).
  void StreamAgentEvent(const std::string& session_id, const agent::Event& ev);
  // A "plan" update for a successful to-do tool result.
  void MaybePlanUpdate(const std::string& session_id, const agent::Event& ev);

  // ---- Hooks the package's other files fill (each may stay empty) ----
  // Extra members of the session/new reply (available commands, config
  // options) for the new session.
  std::function<void(const std::shared_ptr<Session>&, nlohmann::json& reply)> decorate_new_session;
  // Runs startup_updates_delay after a session/new reply, on a task of its
  // own (available commands, configuration options, start-up summary).
  std::function<void(const std::shared_ptr<Session>&)> after_new_session;
  // Slash commands typed as a prompt: gives the reply of session/prompt, or
  // nullopt when the text is not a command it handles (it then goes to the
  // agent). Called without the turn lock: the hook takes the session's
  // turn_mu itself for every command that does not interrupt
  // (IsInterruptingSlash).
  std::function<std::optional<errs::Result<nlohmann::json>>(const kit::Context& ctx, const std::shared_ptr<Session>&,
                                                            const std::string& text)>
      slash;

  // Ends the connection and every session (also done by Serve at its end).
  // why: what the running turns are told stopped them.
  void Shutdown(agent::StopCause why = agent::StopCause::kShutdown);

  // Runs fn on a task the server joins at its end. False when it was not
  // started (the server is shutting down).
  bool Go(std::function<void()> fn);

  // Timed prompts and background wake-ups (timed.h); set before Serve and
  // stopped first by Shutdown. Null only in a server being torn down.
  std::shared_ptr<TimedWork> timed;
  // What the process-wide dashboard calls back into (dashboard_provider.h);
  // retired by Shutdown.
  std::shared_ptr<DashboardHooks> dashboard_hooks;

 private:
  std::shared_ptr<config::Config> cfg_;
  std::string cwd_;
  std::string agent_version_;
  ServerOptions opts_;
  std::unique_ptr<jsonrpc::Connection> conn_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  uint64_t next_seq_ = 0;  // guarded by mu_

  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

// Registration of the method handlers, one function per file.
void InstallSessionMethods(Core& core);     // initialize, authenticate, session/new, session/close
void InstallPromptMethods(Core& core);      // session/prompt

// ---- Helpers shared by the handlers ----

// The decorated title of a (possibly nested) tool call: the name itself at
// level 0, else "↳" per level, the name and " [kind]" ("sub" when empty).
std::string DecorateToolTitle(const std::string& tool_name, int level, const std::string& kind);
// The tag before a sub-agent's thinking; empty at level 0.
std::string SubAgentThinkTag(int level, const std::string& kind);
// The protocol's tool kind of a tool ("read", "edit", "execute", ...), as
// the tool declares it in the registry; "other" for a name it lacks, an MCP
// tool, or no registry.
std::string ToolKindFor(const tools::Registry* tools, const std::string& tool_name);
// The same for a session's agent; "other" for an unknown session.
std::string ToolKindIn(Core& core, const std::string& session_id, const std::string& tool_name);
// A tool's raw argument text as a JSON value: the parsed object, {} when
// empty, the text itself as a string when it is not valid JSON.
nlohmann::json RawInputValue(const std::string& raw);
// The "tool_call" update of a starting call (wire::ToolCall); kind is the
// tool's declared kind (ToolKindIn).
nlohmann::json ToolCallUpdate(const std::string& id, const std::string& title, const std::string& kind,
                              const std::string& raw_input, const std::string& status);
// The "tool_call_update" of a finished call (wire::ToolCallDone).
nlohmann::json ToolResultUpdate(const std::string& id, const std::string& title, const std::string& kind,
                                const std::string& raw_input, bool failed, const std::string& result_text);
// The protocol's stop reason for one of the agent's finish reasons
// ("stop" → "end_turn", "length" → "max_tokens", "canceled" → "cancelled",
// "loop_limit" → "max_turn_requests", anything else → "end_turn").
std::string ProtocolStopReason(std::string_view finish_reason);
// True for the slash commands that run without the turn lock: "/stop", and
// "/schedule clear all".
bool IsInterruptingSlash(const std::string& name, const std::string& arg);

}  // namespace pelmo::acp
