// The session entry: the one way a session is built. Every front end (the
// REPL, one-shot mode, the ACP server) and every sub-agent builds its agent
// here: the provider registry, the bundle of services, the agent's options
// with the mode mapping and the sub-agent factory, and the agent itself.
// What differs per use is a SessionSpec.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/options.h"
#include "pkg/compose/bundle.h"
#include "pkg/errs/errs.h"

namespace pelmo::agent {
class Agent;
}
namespace pelmo::llm {
class Registry;
}
namespace pelmo::session {
class Store;
}

namespace pelmo::compose {

// Builds a session's bundle in place of BuildDefault (tests).
using BundleBuilder =
    std::function<errs::Result<std::unique_ptr<DefaultBundle>>(const config::Config& cfg, const std::string& cwd)>;

// What a session is built on; BuildSession gives it, and a later agent of
// the same session (a mode switch, a fork) is built over it again.
struct Session {
  std::shared_ptr<const llm::Registry> llm_reg;
  // Null for a sub-agent: it runs on its parent's services.
  std::shared_ptr<DefaultBundle> bundle;
  std::shared_ptr<agent::Agent> agent;
  // What the user must be told as the session starts, each a whole line
  // with its label ("[warn] ...", "[error] ..."): lines of its file that
  // could not be read, turns of the agent it replaced that are not saved.
  std::vector<std::string> notes;
};

// What differs between the sessions of the front ends and sub-agents.
struct SessionSpec {
  std::string session_id;  // the session to resume or the id to use; empty: a new id
  bool skip_session_load = false;
  std::string provider;  // empty: the agent's default
  std::string model;     // empty: the agent's default
  // A front end's mode word: "primary-bypass" is primary mode with the
  // front end's own permission setting (AgentMode).
  std::string mode;
  std::string agent_id;
  // One turn and no session file (one-shot mode).
  bool single_turn = false;
  bool keep_session_file = true;

  agent::PermissionGate permission_gate;
  agent::SaveFailureHook on_save_failed;
  tools::Accessor<scheduler::Scheduler> scheduler_get;

  // How the bundle is built (tests point the history daemon elsewhere).
  BuildOptions build;
  BundleBuilder build_bundle;  // empty: BuildDefault with `build`

  // Set: only the agent is built, over these services (taken as they are,
  // a null registry included); the bundle stays the caller's to close.
  const Session* over = nullptr;
  // The agent the new one takes the place of (a rebuild in another mode, a
  // switch of session, a session loaded again), every front end's the same
  // way. Before the new agent reads the session file, the old one's unsaved
  // turns are saved once more; when that fails and both work on the same
  // session, the new agent starts from the old one's conversation in memory
  // instead of the stale file, and the old one saves nothing more. Either
  // way the user is told (Session::notes). On success the new agent numbers
  // its history turns on after the old one's. The caller closes the old
  // agent once the new one is in place.
  std::shared_ptr<agent::Agent> replaces;
  // Set: a sub-agent's session, on its parent's services; the fields above
  // other than `build` are then unused.
  const agent::SubAgentSeed* parent = nullptr;
};

// Builds the session. Errors: "build default bundle: ..." and "build agent:
// ..." for a whole session; with `over` or `parent` set, the agent's own
// error. A bundle built here is closed again when its agent fails.
errs::Result<Session> BuildSession(std::shared_ptr<config::Config> cfg, const std::string& cwd, SessionSpec spec);

// The agent mode of a front end's mode word: "primary-bypass" is "primary"
// (bypass is the front end's permission setting, not an agent mode);
// anything else is itself.
std::string AgentMode(std::string_view mode);

// The provider registry of a configuration. Entries that cannot be built
// keep their error inside the registry; a session that never asks for them
// is unaffected.
std::shared_ptr<const llm::Registry> NewProviderRegistry(const config::Config& cfg);

// Where saved sessions live (~/.pelmo/projects), and a store over it.
std::string SessionStoreRoot();
std::shared_ptr<session::Store> OpenSessionStore();

// A sub-agent's options (a task child or a leader worker): its parent's,
// whole (every service, the media providers, the permission gate, the
// sub-agent factory), with what a child changes: its own tool registry, id,
// parent session, model settings and mode; no session of its own to resume
// or save, no agent profile, none of the parent's session upkeep and no
// scheduler (nothing would ever fire in a child's session).
// REQUIRES: seed.parent set.
agent::Options SubAgentOptions(const agent::SubAgentSeed& seed, std::shared_ptr<tools::Registry> tool_reg);

// The factory BuildSession installs in every agent's options: builds a
// sub-agent's session through BuildSession.
agent::SubAgentFactory SubAgentSessions();

}  // namespace pelmo::compose
