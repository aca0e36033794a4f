// Options: everything New needs to build an Agent. Only the session entry
// (pkg/compose) fills it, from the session's provider registry and bundle,
// or for a sub-agent from its parent's options (through the sub-agent
// factory below, which the entry installs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/secret_values.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/registry.h"
#include "pkg/session/session.h"
#include "pkg/tools/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::memory {
class Store;  // the long-term memory store
struct MemoryServices;
}
namespace pelmo::bgtask {
class Registry;
}
namespace pelmo::terminal {
class BackgroundDriver;
}
namespace pelmo::mcp {
class Client;  // one MCP tool server connection
}

namespace pelmo::agent {

class Agent;
struct Options;

// What a sub-agent's session is made of. The runner decides the child's
// settings by the sub-agent rules (subagent.h); the factory gives it its
// tools and the parent's services.
struct SubAgentSeed {
  const Options* parent = nullptr;                 // the parent's options: services, cwd, permission gate
  // The tool's request: prompt, tools, kind. Null for a leader worker, which
  // gets the parent's whole tool registry.
  const tools::SubAgentRequest* request = nullptr;
  std::string sub_agent_id;
  std::string parent_session_id;
  std::string provider;
  std::string model;
  std::string mode;
  std::string effort;
  int64_t max_loop_steps = 0;
};

// Builds a sub-agent's session. Errors are the build's; the runner reports
// them as "spawn sub-agent: ...".
using SubAgentFactory = std::function<errs::Result<std::shared_ptr<Agent>>(const SubAgentSeed& seed)>;

// The per-call permission check a front end installs (only the ACP server
// does): (context, tool name, tool use id, safety class, raw JSON input).
// An error refuses the call; its text is what the model is told. Called
// concurrently for the members of a parallel batch.
using PermissionGate = std::function<errs::Status(const kit::Context& ctx, const std::string& tool_name,
                                                  const std::string& tool_use_id, tools::Safety safety,
                                                  const std::string& input)>;

// An MCP server that could not be started, for the front ends' start-up report.
struct MCPServerFailure {
  std::string name;
  std::string error;
};

// A save of the session that failed. The conversation stays in memory and
// the next save writes it whole.
struct SaveFailure {
  std::string session_id;
  std::string path;    // the session file; empty when the store does not name one
  std::string reason;  // the store's error text
  // No later save of this conversation comes (its agent is closing, or was
  // replaced by one that does not carry it on): the turns since the last
  // save that worked are lost.
  bool last = false;
};

// Told of every failed save, on the thread that saved (a turn's, a front
// end's, a background task's), outside the agent's locks; it must not wait
// for the agent.
using SaveFailureHook = std::function<void(const SaveFailure&)>;

struct Options {
  // Required.
  // The process configuration, shared by its agents. Read it freely, except
  // the [[models]] list: that one changes at run time (a model's context
  // window) and is read and written only through config/model_overrides.h.
  std::shared_ptr<config::Config> config;
  std::shared_ptr<const llm::Registry> llm_reg;
  std::shared_ptr<tools::Registry> tool_reg;

  // Services of the bundle that the agent only carries on to its tools (and
  // to later subsystems); each may be empty.
  std::shared_ptr<memory::Store> memory;              // the memory store
  // With memory.enable: the session's memory store and vector stores, which
  // the agent's extractor shares with the memory commands; empty: the agent
  // makes its own over the configured folders.
  std::shared_ptr<memory::MemoryServices> memory_services;
  std::shared_ptr<bgtask::Registry> bg_tasks;         // the background-task registry
  std::shared_ptr<terminal::BackgroundDriver> bg_driver;  // the background driver
  std::shared_ptr<pty::Manager> pty_sessions;         // a pseudo-console manager shared with the caller
  std::shared_ptr<session::Store> sessions;  // where the session is resumed from and saved; empty: no file
  // This process's hold on the session as its one writer (session_lock.h),
  // kept until Close. The agent takes it out of its options when it is
  // built, so no copy of them (a child's) keeps the session held.
  std::shared_ptr<session::Hold> session_hold;
  std::shared_ptr<sessionclient::Client> session_client;  // the history-daemon client; empty: turns are not indexed
  std::shared_ptr<skills::Catalog> skills;                // the skills catalog
  std::vector<std::shared_ptr<mcp::Client>> mcp_clients;
  std::vector<MCPServerFailure> mcp_failed_servers;

  std::string cwd;         // default "."
  // The project state directory (the session's .pelmo), resolved once where
  // the session is built; default: searched from cwd.
  std::string project_dir;
  std::string session_id;  // the session to resume or the id to use; default a new id
  std::string sub_agent_id;       // set for a sub-agent: its own id
  std::string parent_session_id;  // set for a sub-agent: the parent's session id
  bool skip_session_load = false;
  // Set: the session as the agent this one replaces has it in memory, taken
  // in place of the saved file, which lacks what that agent could not save.
  std::shared_ptr<const session::Snapshot> resume_from;

  std::string project_instructions;
  std::string shell_name;  // "bash", "pwsh", ... for the prompt
  std::string instructions_raw;
  std::string instructions_cache_file;
  // Files for the prompt the session's services passed over (instruction
  // files and skills that are not the user's own), each the text of one
  // warning; the agent
  // tells them once, with its first turn's events.
  std::vector<std::string> passed_over;

  std::string provider;  // default agent.default_provider (may stay empty: the registry's default)
  std::string model;     // default the profile's model, else agent.default_model
  std::string mode;      // "primary", "worker" or "plan"; default agent.default_mode, else "primary"
  std::string agent_id;  // the requested agent profile
  int64_t max_loop_steps = 0;  // model calls per turn; default agent.max_loop_steps, else 99
  std::string effort;          // default agent.default_effort, else "medium"
  // The session answers one turn and ends (one-shot mode). The summary model
  // is then not asked what only a later turn or a saved session could use:
  // the next turn's skills and the turn's history keywords. The turn is
  // still indexed, without keywords. Sub-agents inherit it.
  bool single_turn = false;

  tools::Accessor<scheduler::Scheduler> scheduler_get;  // the front end's scheduler, handed to tools
  std::shared_ptr<media::ImageGenProvider> image_gen;
  std::shared_ptr<media::ImageEditProvider> image_edit;
  std::shared_ptr<media::TTSProvider> tts;

  PermissionGate permission_gate;
  // pelmo's own secret values, masked out of every tool result (and the
  // background jobs' news) before the model, the session file or the
  // history sees it; a sub-agent masks with its parent's. Empty: results go
  // on as the tools gave them.
  std::shared_ptr<const config::SecretValues> secret_values;
  // Builds the sessions of the sub-agents this agent starts; empty: a
  // sub-agent request fails ("sub-agent sessions not configured").
  SubAgentFactory sub_agent_factory;
  // Session upkeep (a sweep of old backups, ...) run once on the agent's own
  // tasks when it starts; a sub-agent leaves it to its parent.
  std::vector<std::function<void(const kit::Context&)>> chores;
  // Where the front end learns that the session could not be saved; empty:
  // only the log record.
  SaveFailureHook on_save_failed;
};

}  // namespace pelmo::agent
